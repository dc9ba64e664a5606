// The field map of a form: ordered (name, value) pairs that reach the form's
// objects through "{name}" placeholders. A name occurs once; storing it again
// moves it to the end with its new value. Names compare exactly.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

    // A field that a caller stores row after row: its name, bound to the place for the place's
    // life (a constant of the caller's, which must outlive it), and where its entry lies, taken
    // again without a look-up or a compare of names while the map's generation stays. A place
    // stands for its one name only, in whichever map it was last stored.
    class Place {
    public:
        explicit Place(std::wstring_view name) : m_name(name) {}
        std::wstring_view Name() const { return m_name; }

    private:
        friend class FieldMap;
        std::wstring_view m_name;
        uint64_t m_generation = 0;  // no map's: generations start at 1
        std::list<Entry>::iterator m_entry;
    };
    // Places for a list of names, in its order.
    template <size_t N>
    static std::array<Place, N> Places(const std::wstring_view (&names)[N]) {
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return std::array<Place, N>{Place(names[I])...};
        }(std::make_index_sequence<N>());
    }

    // Rows store the same names again and again: a name present is found by its view, without
    // a copy of it.
    void Store(std::wstring_view name, const std::wstring& value) { (void)StoreAt(name, value); }
    void Store(Place& place, const std::wstring& value) {
        if (place.m_generation == m_generation) {
            MoveToEnd(place.m_entry, value);
            return;
        }
        place.m_entry = StoreAt(place.m_name, value);
        place.m_generation = m_generation;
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
    // The entry moves to the end and takes the value in place.
    void MoveToEnd(std::list<Entry>::iterator entry, const std::wstring& value) {
        m_entries.splice(m_entries.end(), m_entries, entry);
        entry->second = value;
    }
    std::list<Entry>::iterator StoreAt(std::wstring_view name, const std::wstring& value) {
        if (auto it = m_index.find(name); it != m_index.end()) {
            MoveToEnd(it->second, value);
            return it->second;
        }
        m_entries.emplace_back(name, value);
        const auto entry = std::prev(m_entries.end());
        try {
            m_index.emplace(entry->first, entry);
        } catch (...) {
            m_entries.pop_back();  // no entry that the index does not know
            throw;
        }
        return entry;
    }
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
