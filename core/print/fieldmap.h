// The field map of a form: ordered (name, value) pairs that reach the form's
// objects through "{name}" placeholders. A name occurs once; storing it again
// moves it to the end with its new value. Names compare exactly.
#pragma once

#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace rechnova::print {

class FieldMap {
public:
    using Entry = std::pair<std::wstring, std::wstring>;

    void Store(const std::wstring& name, const std::wstring& value) {
        auto it = m_index.find(name);
        if (it != m_index.end()) m_entries.erase(it->second);
        m_entries.emplace_back(name, value);
        m_index[name] = std::prev(m_entries.end());
    }
    const std::wstring* Find(const std::wstring& name) const {
        auto it = m_index.find(name);
        return it == m_index.end() ? nullptr : &it->second->second;
    }
    void Clear() {
        m_entries.clear();
        m_index.clear();
    }
    size_t size() const { return m_entries.size(); }
    std::list<Entry>::const_iterator begin() const { return m_entries.begin(); }
    std::list<Entry>::const_iterator end() const { return m_entries.end(); }

private:
    std::list<Entry> m_entries;
    std::unordered_map<std::wstring, std::list<Entry>::iterator> m_index;
};

}  // namespace rechnova::print
