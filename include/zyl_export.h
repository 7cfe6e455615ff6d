/* Symbol visibility for the public C API: only names marked ZYL_API leave the
 * shared libraries; everything else is compiled with hidden visibility. */
#ifndef ZYL_EXPORT_H
#define ZYL_EXPORT_H

#if defined(ZYL_BUILDING_LIBRARY) && defined(__GNUC__)
#define ZYL_API __attribute__((visibility("default")))
#else
#define ZYL_API
#endif

#endif
