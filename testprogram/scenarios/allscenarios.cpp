// The scenario table of every version that the program holds.
#include "scenarios/scenario.h"

#include <algorithm>

namespace rechnova::testprog {

// The lambda runs once, on the first call, and the finished vector stays unchanged until the
// program ends. The pointers that FindScenario hands out therefore stay valid.
const std::vector<ScenarioEntry>& AllScenarios() {
    static const std::vector<ScenarioEntry> all = [] {
        std::vector<ScenarioEntry> entries;
        for (auto part : {Scenarios450(), Scenarios440(), Scenarios430(), Scenarios410()}) entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    }();
    return all;
}

// Both numbers must match. If two entries share them, the first in table order wins, 4.50 before
// 4.10; without a match the result is null.
const ScenarioEntry* FindScenario(int32_t version, int32_t number) {
    const auto& all = AllScenarios();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const ScenarioEntry& e) { return e.version == version && e.number == number; });
    return it == all.end() ? nullptr : &*it;
}

std::vector<std::wstring> ScenarioTitles(int32_t version) {
    std::vector<const ScenarioEntry*> found;
    for (const ScenarioEntry& e : AllScenarios())
        if (e.version == version) found.push_back(&e);
    // The table order does not promise ascending numbers, so the titles are put in order here.
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->number < b->number; });
    std::vector<std::wstring> titles;
    for (auto* e : found) titles.emplace_back(e->title);
    return titles;
}

}  // namespace rechnova::testprog
