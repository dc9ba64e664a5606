// The field map of a form: ordered (name, value) pairs that reach the form's
// objects through "{name}" placeholders. A name occurs once; storing it again
// puts it last in the map's order with its new value. Names compare exactly.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rechnova::print {

class FieldMap {
public:
    using Entry = std::pair<std::wstring, std::wstring>;

    FieldMap() = default;
    // The index points into the map's own entries: a copy would point into the original's.
    FieldMap(const FieldMap&) = delete;
    FieldMap& operator=(const FieldMap&) = delete;

private:
    // An entry where it was first stored, with the count of the map's stores at its last store:
    // the map's order is that of the counts, so that a store moves nothing.
    struct Slot {
        Entry entry;
        uint64_t stored;
    };

public:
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
        Slot* m_slot = nullptr;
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
            Restore(place.m_slot)->second = value;
            return;
        }
        place.m_slot = StoreAt(place.m_name, value);
        place.m_generation = m_generation;
    }
    const std::wstring* Find(std::wstring_view name) const {
        auto it = m_index.find(name);
        return it == m_index.end() ? nullptr : &it->second->entry.second;
    }
    void Clear() {
        m_index.clear();
        m_slots.clear();
        m_stores = 0;
        m_generation = NewGeneration();
    }
    // A value's address from Find stays valid, and shows the name's latest value, as long as
    // the generation stays the same. Generations are unique in the process: no other map, nor
    // this one after Clear, has the same.
    uint64_t Generation() const { return m_generation; }
    size_t size() const { return m_slots.size(); }
    // The entries in the order of their last stores.
    std::vector<const Entry*> InOrder() const {
        std::vector<const Slot*> slots;
        slots.reserve(m_slots.size());
        for (const Slot& slot : m_slots) slots.push_back(&slot);
        std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) { return a->stored < b->stored; });
        std::vector<const Entry*> entries;
        entries.reserve(slots.size());
        for (const Slot* slot : slots) entries.push_back(&slot->entry);
        return entries;
    }

private:
    // The slot's entry, now the last stored.
    Entry* Restore(Slot* slot) {
        slot->stored = ++m_stores;
        return &slot->entry;
    }
    Slot* StoreAt(std::wstring_view name, const std::wstring& value) {
        if (auto it = m_index.find(name); it != m_index.end()) {
            Restore(it->second)->second = value;
            return it->second;
        }
        Slot& slot = m_slots.emplace_back(Slot{Entry(name, value), m_stores + 1});
        try {
            m_index.emplace(slot.entry.first, &slot);
        } catch (...) {
            m_slots.pop_back();  // no entry that the index does not know
            throw;
        }
        ++m_stores;
        return &slot;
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
    std::deque<Slot> m_slots;  // a slot stays where it is made until Clear
    uint64_t m_stores = 0;
    std::unordered_map<std::wstring, Slot*, NameHash, std::equal_to<>> m_index;
    uint64_t m_generation = NewGeneration();
};

}  // namespace rechnova::print
