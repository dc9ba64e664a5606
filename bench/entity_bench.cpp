// LoadXML of small files whose document type declares entities that would
// expand attribute values far beyond their size, as a one-shot client gets
// it: each file must be refused in well under 2 s and 100 MB. The client
// program bench_client (a new process that creates the registered core,
// calls LoadXML of the file once and exits) runs under GNU time; the lines
// printed give the file's size, the wall time and the peak resident memory
// of the whole process, and whether LoadXML answered false.
//   nested 100 KB x 1,000   a 15 KB file: an entity of 100 KB (100 of 1 KB)
//                           referred to 1,000 times in one service name
//   20 KB x 5,000           a 53 KB file: an entity of 20 KB referred to
//                           5,000 times in one service name
//   9 MB in 8 attributes    a 60 KB file: eight attributes of 9 MB each,
//                           each within 10 MB, 72 MB together
//   200,000 declarations    a 5.4 MB file: namespace declarations on the
//                           body's start tag, which libxml2 would compare
//                           each with every earlier one
//   400,000 attributes      a 4.7 MB file: attributes on the body's start tag
//   1,024 defaults, as many elements
//                           attribute declarations with a default, each of
//                           its own element: the most a document type may
//                           declare (libxml2 files each default at a cost that
//                           grows with those before it)
//   1,024 defaults, one element
//                           as many defaults of the service element, which
//                           every service of the file then carries
//   1,025 declarations      one past the bound: refused as the parser reads it
//   an empty document type  the sample with "<!DOCTYPE invoice:request []>":
//                           what the cases above cost beyond it
//
// The document types at the bound of 1,024 attribute declarations (2026-12-16,
// 08:12 to 08:13, RelWithDebInfo, a loaded machine: load average 19 to 20 on 8
// CPUs from other sessions' builds and tests; two runs of 3 processes each, the
// mean wall time of a run): 1,024 defaults of as many elements 647 and 657 ms,
// peak 9.8 and 10.1 MB, loaded; 1,024 defaults of the service element 140 and
// 393 ms, 6.4 and 6.2 MB, refused; 1,025 declarations 477 and 977 ms, 9.5 and
// 9.4 MB, refused; the empty document type 923 and 740 ms, 9.2 MB, loaded. At
// that load a one-shot process's time varies by more than the declarations
// cost: the bound's cost is within the noise, its memory under 1 MB beyond the
// empty document type's, all far under the 2 s and 100 MB of the cases above.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRECHNOVA_TESTS=OFF
//   cmake --build build --target entity_bench && build/bin/entity_bench
#include "benchinvoice.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace rechnova::bench;

std::string References(const std::string& entity, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "&" + entity + ";";
    return out;
}

// The public 4.50 sample with the declarations after its XML declaration and
// `attributes` in the first service's start tag.
std::string Hostile(const std::string& declarations, const std::string& attributes) {
    std::ifstream in(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    const std::string head = "?>";
    text.insert(text.find(head) + head.size(), "\n<!DOCTYPE invoice:request [" + declarations + "]>");
    const std::string service = "<invoice:service ";
    text.insert(text.find(service) + service.size(), attributes + " ");
    return text;
}

// The sample with `count` attributes on the body's start tag, each made by `make`.
template <class Make>
std::string WideBody(int count, Make make) {
    std::string text = Hostile("", "");
    std::string attributes;
    for (int i = 0; i < count; ++i) attributes += make(i);
    const std::string body = "<invoice:body ";
    text.insert(text.find(body) + body.size(), attributes);
    return text;
}

// `count` attribute declarations with a default: of elements e0, e1, ... or all of `element`.
std::string AttributeDefaults(int count, const std::string& element) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "<!ATTLIST " + (element.empty() ? "e" + std::to_string(i) : element) + " a" + std::to_string(i) +
               " CDATA \"v\">";
    return out;
}

std::string FileText(int which) {
    const std::string kilobyte = "<!ENTITY a \"" + std::string(1000, 'x') + "\">";
    switch (which) {
        case 0: return Hostile(kilobyte + "<!ENTITY b \"" + References("a", 100) + "\">", "x0=\"" + References("b", 1000) + "\"");
        case 1: return Hostile("<!ENTITY c \"" + std::string(20000, 'y') + "\">", "x0=\"" + References("c", 5000) + "\"");
        case 3: return WideBody(200000, [](int i) { return "xmlns:n" + std::to_string(i) + "=\"urn:n\" "; });
        case 4: return WideBody(400000, [](int i) { return "a" + std::to_string(i) + "=\"\" "; });
        case 5: return Hostile(AttributeDefaults(1024, ""), "");
        case 6: return Hostile(AttributeDefaults(1024, "invoice:service"), "");
        case 7: return Hostile(AttributeDefaults(1025, ""), "");
        case 8: return Hostile("", "");
        default: {
            std::string attributes;
            for (int i = 0; i < 8; ++i) attributes += " x" + std::to_string(i) + "=\"" + References("d", 1000) + "\"";
            return Hostile(kilobyte + "<!ENTITY d \"" + References("a", 9) + "\">", attributes);
        }
    }
}

const char* const kNames[] = {"nested 100 KB x 1,000", "20 KB x 5,000", "9 MB in 8 attributes", "200,000 declarations",
                              "400,000 attributes", "1,024 defaults, as many elements", "1,024 defaults, one element",
                              "1,025 declarations", "an empty document type"};

void BM_EntityFileRefused(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    if (!RegisterComponents(false)) {
        state.SkipWithError("regsvr failed");
        return;
    }
    const std::string file =
        (std::filesystem::temp_directory_path() / ("rechnova-entity-" + std::to_string(getpid()) + ".xml")).string();
    const std::string text = FileText(which);
    std::ofstream(file, std::ios::binary) << text;
    const std::string report = file + ".time";
    double seconds = 0;
    long peakKB = 0;
    bool refused = false;
    for (auto _ : state) {
        const ProgramRun run =
            RunProgram({"/usr/bin/time", "-f", "%e %M", "-o", report, RECHNOVA_BIN_DIR "/bench_client", "loadxml", file});
        refused = !run.ok;
        // GNU time puts "Command exited with non-zero status" before the figures.
        std::ifstream figures(report);
        std::string line, last;
        while (std::getline(figures, line))
            if (!line.empty()) last = line;
        if (std::sscanf(last.c_str(), "%lf %ld", &seconds, &peakKB) != 2) seconds = 0, peakKB = 0;
        state.SetIterationTime(seconds);
    }
    std::printf("%s: file %zu bytes, %.2f s, peak %.1f MB, LoadXML %s\n", kNames[which], text.size(), seconds,
                peakKB / 1024.0, refused ? "false" : "true");
    state.counters["file_KB"] = static_cast<double>(text.size()) / 1000.0;
    state.counters["peak_MB"] = peakKB / 1024.0;
    state.counters["refused"] = refused ? 1 : 0;
    std::remove(file.c_str());
    std::remove(report.c_str());
}

BENCHMARK(BM_EntityFileRefused)->DenseRange(0, 8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
