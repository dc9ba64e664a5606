// A text buffer per thread that keeps its capacity from one use to the next, for
// log lines made without an allocation. A thread's own objects are destroyed when
// it ends; for the main thread that is at the process's exit, before the static
// objects, whose destructors may still log (objects kept to the end released by a
// static owner). From then on the buffer is gone and Get() answers null: the caller
// makes the line in a string of its own.
#pragma once

#include <string>

namespace rechnova {

// One buffer per Tag and thread.
template <class Tag>
class ThreadText {
public:
    static std::string* Get() { return t_gone ? nullptr : &t_holder.text; }

private:
    struct Holder {
        std::string text;
        ~Holder() { t_gone = true; }
    };
    static inline thread_local bool t_gone = false;  // no destructor: valid while the thread lives
    static inline thread_local Holder t_holder;
};

}  // namespace rechnova
