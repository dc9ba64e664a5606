// What the renderer's texts cost to shape, keep and free, apart from the rest of a print: each
// round a document of new texts (about as many as a 5,000-service detail has: per row a wrapped
// vocabulary text, a code and an amount) is laid out through the thread's layout cache into ops
// that hold them, as a print's pages do, while the ops of the document before are freed. The
// cache keeps the texts of the last documents as it does in a print.
//
//   cmake --build build --target shaping_bench && build/bin/shaping_bench --benchmark_repetitions=5
#include "vocabulary.h"

#include "render.h"

#include <rechnova/sysutil.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace rechnova::reportview;

constexpr int kRows = 3500;

std::shared_ptr<const OpLook> LookOf(int size, bool bold) {
    OpLook look;
    look.family = "Liberation Sans";
    look.style.fontSize = size;
    look.style.bold = bold;
    look.style.marginHorz = 30;
    look.style.marginVert = 15;
    return std::make_shared<const OpLook>(std::move(look));
}

// The texts of one document: per row a tariff text (wrapped), a code and an amount.
std::vector<DrawOp> DocumentOps(uint32_t document) {
    static const std::shared_ptr<const OpLook> looks[] = {LookOf(8, false), LookOf(7, true)};
    std::vector<DrawOp> ops;
    ops.reserve(3 * kRows);
    auto add = [&](std::string text, int32_t width, bool wrap, int look) {
        DrawOp& op = ops.emplace_back();
        op.text = std::move(text);
        op.w = width;
        op.wrap = wrap;
        op.look = looks[look];
    };
    const std::vector<std::wstring> texts = rechnova::bench::VocabularyTexts(kRows, document);
    for (int i = 0; i < kRows; ++i) {
        const std::string text = rechnova::sys::ToUtf8(texts[size_t(i)]);
        add(text, 3600, true, i % 7 == 0 ? 1 : 0);
        add("K" + std::to_string(document) + "." + std::to_string(i), 1200, false, 0);
        add(std::to_string(17 + i % 400) + "." + std::to_string(10 + i % 90), 900, false, 0);
    }
    return ops;
}

// A document's texts laid out while the ops of the one before go (apart, for profilers).
[[gnu::noinline]] void LayOutDocument(LayoutCache& cache, std::vector<DrawOp>& held, std::vector<DrawOp>& ops) {
    cache.BeginDocument();
    held.clear();
    for (DrawOp& op : ops) benchmark::DoNotOptimize(LayOutText(&op));
    held = std::move(ops);
}

void BM_NewTextsShapedKeptAndFreed(benchmark::State& state) {
    LayoutCache& cache = LayoutCache::ForThisThread();
    std::vector<DrawOp> held;  // the ops of the document before
    uint32_t document = 0;
    size_t texts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DrawOp> ops = DocumentOps(++document);
        state.ResumeTiming();
        texts += ops.size();
        LayOutDocument(cache, held, ops);
    }
    state.counters["ns_per_text"] =
        benchmark::Counter(double(texts), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cache_MB"] = double(cache.Bytes()) / 1e6;
    state.counters["cache_texts"] = double(cache.Size());
}
BENCHMARK(BM_NewTextsShapedKeptAndFreed)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
