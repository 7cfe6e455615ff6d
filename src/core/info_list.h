// Building an info list (zyl_info_t) node by node: the list is owned until
// release(), and any failed push makes the whole list fail rather than come
// back short.  Keys are malloc'ed by the caller (sprintf_alloc) and owned
// from the push on, also when it fails; values are copied.
#ifndef ZYL_CORE_INFO_LIST_H
#define ZYL_CORE_INFO_LIST_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/error.h"
#include "zyl.h"

namespace zyl {

class info_list {
public:
    info_list() = default;
    info_list(const info_list &) = delete;
    info_list &operator=(const info_list &) = delete;
    ~info_list() { zyl_info_free(head_); }

    // A NULL key (a failed sprintf_alloc) fails the list.
    void push(char *key, int type, zyl_infoval_t value) {
        if (failed_ || key == nullptr) {
            std::free(key);
            failed_ = true;
            return;
        }
        zyl_info_t *node = zyl_info_push(tail_, key, type, value);
        if (node == nullptr) {
            failed_ = true;
            return;
        }
        if (head_ == nullptr) head_ = node;
        tail_ = node;
    }
    void count(char *key, uint64_t v) {
        zyl_infoval_t val{};
        val.as_count = v;
        push(key, INFO_COUNT, val);
    }
    void value(char *key, double v) {
        zyl_infoval_t val{};
        val.as_value = v;
        push(key, INFO_VALUE, val);
    }
    void string(char *key, const std::string &v) {
        zyl_infoval_t val{};
        val.as_string = const_cast<char *>(v.c_str());
        push(key, INFO_STRING, val);
    }
    void blob(char *key, const std::string &bytes) {
        zyl_infoval_t val{};
        val.as_blob.size = bytes.size();
        val.as_blob.ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data()));
        push(key, INFO_BLOB, val);
    }

    // The list (the caller frees it with zyl_info_free), or NULL with the
    // out-of-memory message after a failure.
    zyl_info_t *release() {
        if (failed_) {
            zyl_set_error("%s", out_of_memory_message);
            return nullptr;
        }
        tail_ = nullptr;
        return std::exchange(head_, nullptr);
    }

private:
    zyl_info_t *head_ = nullptr;
    zyl_info_t *tail_ = nullptr;
    bool failed_ = false;
};

}  // namespace zyl

#endif
