// Fails the n-th call that goes through the library's system-call table,
// so a test can walk an operation through every failure point.  It also
// counts live descriptors and mappings made through the table, which must
// be back to zero after any failed operation.
#ifndef ZYL_FAULT_INJECTION_H
#define ZYL_FAULT_INJECTION_H

#include "core/sys.h"

namespace zyl::test {

class fault_injector {
public:
    // fail_at: 1-based index of the call to fail; 0 fails none.
    explicit fault_injector(int fail_at);
    fault_injector(const fault_injector &) = delete;
    fault_injector &operator=(const fault_injector &) = delete;
    ~fault_injector();

    int calls() const;          // failable calls seen so far
    bool failed() const;        // the planned failure happened
    int open_fds() const;       // descriptors opened and not closed
    int live_mappings() const;  // mappings made and not unmapped

private:
    sys_table saved_;
};

}  // namespace zyl::test

#endif
