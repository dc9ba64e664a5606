// The field map of a form: ordered (name, value) pairs that reach the form's
// objects through "{name}" placeholders. A name occurs once; storing it again
// moves it to the end with its new value. Names compare exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace rechnova::print {

class FieldMap {
public:
    using Entry = std::pair<std::wstring, std::wstring>;

    FieldMap() = default;
    // The index points into the map's own entries: a copy would point into the original's.
    FieldMap(const FieldMap&) = delete;
    FieldMap& operator=(const FieldMap&) = delete;

    // Where a name's entry lies, kept by a caller that stores the same name row after row: taken
    // again without the look-up while the map's generation stays and the entry has that name.
    struct Place {
        uint64_t generation = 0;
        std::list<Entry>::iterator entry;
    };

    // Rows store the same names again and again: a name present is found by its view, without
    // a copy of it (or at its place).
    void Store(std::wstring_view name, const std::wstring& value, Place* place = nullptr) {
        std::list<Entry>::iterator entry;
        if (place && place->generation == m_generation && place->entry->first == name) {
            entry = place->entry;
        } else if (auto it = m_index.find(name); it != m_index.end()) {
            entry = it->second;
        } else {
            m_entries.emplace_back(name, value);
            entry = std::prev(m_entries.end());
            m_index.emplace(entry->first, entry);
            if (place) *place = {m_generation, entry};
            return;
        }
        // The entry moves to the end and takes the value in place.
        m_entries.splice(m_entries.end(), m_entries, entry);
        entry->second = value;
        if (place) *place = {m_generation, entry};
    }
    const std::wstring* Find(std::wstring_view name) const {
        auto it = m_index.find(name);
        return it == m_index.end() ? nullptr : &it->second->second;
    }
    void Clear() {
        m_entries.clear();
        m_index.clear();
        m_generation = NewGeneration();
    }
    // A value's address from Find stays valid, and shows the name's latest value, as long as
    // the generation stays the same. Generations are unique in the process: no other map, nor
    // this one after Clear, has the same.
    uint64_t Generation() const { return m_generation; }
    size_t size() const { return m_entries.size(); }
    std::list<Entry>::const_iterator begin() const { return m_entries.begin(); }
    std::list<Entry>::const_iterator end() const { return m_entries.end(); }

private:
    // Looked up by views too (a placeholder's name inside a text), without a copy of the name.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::wstring_view name) const { return std::hash<std::wstring_view>{}(name); }
    };
    static uint64_t NewGeneration() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }
    std::list<Entry> m_entries;
    std::unordered_map<std::wstring, std::list<Entry>::iterator, NameHash, std::equal_to<>> m_index;
    uint64_t m_generation = NewGeneration();
};

}  // namespace rechnova::print
