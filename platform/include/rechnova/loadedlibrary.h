// A shared library loaded at the first call that needs it rather than linked: a
// process that never takes that road never maps the library or what it brings.
// The functions are bound by name with the types of the library's own header.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace rechnova::sys {

class LoadedLibrary {
public:
    // Loads `name` (a soname); a process that has it already (linked or loaded) shares it.
    explicit LoadedLibrary(const char* name) : m_name(name), m_handle(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
        if (!m_handle) {
            const char* why = dlerror();
            m_error = m_name + " cannot be loaded: " + (why ? why : "unknown reason");
        }
    }

    // Binds `function` to the library's `symbol`; a missing one is kept as the first error.
    template <typename Function>
    void Bind(Function& function, const char* symbol) {
        static_assert(std::is_pointer_v<Function>);
        function = m_handle ? reinterpret_cast<Function>(dlsym(m_handle, symbol)) : nullptr;
        if (!function && m_error.empty()) m_error = m_name + " lacks " + symbol;
    }

    // Why the library or one of its functions is not there; empty when all are.
    const std::string& Error() const { return m_error; }

private:
    std::string m_name;
    void* m_handle;
    std::string m_error;
};

// A table of a library's functions, with a member `error`: `bindAll(library, table)` binds each
// function; the table's error is then the library's (empty when all are there).
template <typename Table, typename BindAll>
Table BoundTable(const char* name, BindAll bindAll) {
    Table table;
    LoadedLibrary library(name);
    bindAll(library, table);
    table.error = library.Error();
    return table;
}

}  // namespace rechnova::sys
