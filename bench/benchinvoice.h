// What the benchmarks share: the folders of a run, BSTR arguments, the large
// physician's invoice they write and read, the outside programs they compare
// against (time and peak memory), paired ratios and the peak memory of a
// client program (bench_client) measured as a whole process.
#pragma once

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rechnova::bench {

using Clock = std::chrono::steady_clock;

// The large invoice comes from the test support library's invoice table, the
// folders of a run from its temporary environment.
using rechnova::test::Arg;
using BenchFolders = rechnova::test::TempEnvironment;

// A manager with the session log off (it is not measured) whose request holds
// the large invoice; null with `error` set when either step fails. The caller
// releases it.
inline CComObject<CRechnova>* ManagerWithInvoice(int services, const char** error) {
    CComObject<CRechnova>* manager = nullptr;
    if (CComObject<CRechnova>::CreateInstance(&manager) != S_OK) {
        *error = "no manager";
        return nullptr;
    }
    manager->AddRef();
    VARIANT_BOOL ok;
    manager->SetLogSettings(0, 20000, enNo, Arg(L""), &ok);
    IGeneralInvoiceRequest& api = *manager->GetRequest();
    if (!rechnova::test::BuildInvoice(api, rechnova::test::LargeInvoice(services)).empty()) {
        manager->Release();
        *error = "the invoice could not be built";
        return nullptr;
    }
    return manager;
}

// GetXML of the manager's invoice with the generation attributes; the written
// file's path, empty on failure.
inline std::string GetXmlFile(CComObject<CRechnova>* manager, LONG attributes = 0) {
    BSTR output = nullptr, schema = nullptr;
    LONG validation = 0, timestamp = 0;
    VARIANT_BOOL ok;
    const HRESULT hr = manager->GetXML(attributes, &output, &validation, &timestamp, &schema, nullptr, &ok);
    std::string file = hr == S_OK && validation == 0 && output ? rechnova::sys::ToUtf8(output) : std::string();
    SysFreeString(output);
    SysFreeString(schema);
    return file;
}

// One run of an outside program: its wall time, its CPU time (user and
// system), the pages it touched for the first time (minor faults), its peak
// resident memory and whether it exited with 0.
struct ProgramRun {
    double ms = 0;
    double cpuMs = 0;
    long faults = 0;
    long peakKB = 0;
    bool ok = false;
};

// User and system time of a resource usage, in milliseconds.
inline double CpuMs(const struct rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// What a call in this process costs beside its wall time: the CPU time of the
// process (all its threads) and the pages touched for the first time, from
// the start of the measure to Take.
class CallCost {
public:
    CallCost() { getrusage(RUSAGE_SELF, &m_start); }
    // CPU milliseconds and minor faults since the start.
    std::pair<double, long> Take() const {
        struct rusage now {};
        getrusage(RUSAGE_SELF, &now);
        return {CpuMs(now) - CpuMs(m_start), now.ru_minflt - m_start.ru_minflt};
    }

private:
    struct rusage m_start {};
};

// Runs the program (argv[0] found on PATH) with its output discarded.
inline ProgramRun RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProgramRun run;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (wait4(pid, &status, 0, &usage) == pid) {
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.peakKB = usage.ru_maxrss;
            run.cpuMs = CpuMs(usage);
            run.faults = usage.ru_minflt;
        }
    }
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// xmllint validating the file against the published 4.50 schema beside the core.
inline ProgramRun Xmllint(const std::string& file) {
    return RunProgram({"xmllint", "--noout", "--nonet", "--schema", RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd",
                       file});
}

// Peak resident memory (KB) of a program started for the measurement, as GNU
// time reports it for the whole process: a program started straight from this
// process would be charged this process's own peak as well (the kernel keeps
// the larger of the two). 0 when the program failed.
inline long ProgramPeakKB(const std::vector<std::string>& args, const std::string& report) {
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
    timed.insert(timed.end(), args.begin(), args.end());
    const ProgramRun run = RunProgram(timed);
    long kb = 0;
    if (std::FILE* in = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(in, "%ld", &kb) != 1) kb = 0;
        std::fclose(in);
    }
    std::remove(report.c_str());
    return run.ok ? kb : 0;
}

// Peak resident memory (KB) of xmllint validating the file against the 4.50 schema.
inline long XmllintPeakKB(const std::string& file) {
    return ProgramPeakKB({"xmllint", "--noout", "--nonet", "--schema",
                          RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd", file},
                         file + ".peak");
}

// Peak resident memory (KB) of the client program bench_client doing one call
// ("getxml SERVICES", "loadxml FILE") with the core of the run's registry: a
// whole process, measured as xmllint's is.
inline long ClientPeakKB(const std::string& command, const std::string& argument) {
    return ProgramPeakKB({RECHNOVA_BIN_DIR "/bench_client", command, argument},
                         rechnova::sys::TempPath() + "rechnova-bench-client-" + std::to_string(getpid()) + ".peak");
}

// Runs `work` in a child forked from this process (for preparations that
// should not grow this process); true when it succeeded.
inline bool InChild(const std::function<bool()>& work) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(work() ? 0 : 1);
    if (pid < 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Registers the core and, when `validators`, the seven validator components in
// the run's registry; without, they are removed from it, so that a client's
// look-up finds them missing.
inline bool RegisterComponents(bool validators) {
    static const char* const kValidators[] = {"ambulantChecker", "assayChecker",     "pharmaChecker", "deviceChecker",
                                              "therapyChecker",  "caseGroupChecker", "otherChecker"};
    const std::string regsvr = RECHNOVA_BIN_DIR "/regsvr";
    if (!RunProgram({regsvr, RECHNOVA_LIB_DIR "/libRechnova450.so"}).ok) return false;
    for (const char* name : kValidators) {
        const std::string library = std::string(RECHNOVA_LIB_DIR "/lib") + name + ".so";
        const ProgramRun run = validators ? RunProgram({regsvr, library}) : RunProgram({regsvr, "-u", library});
        if (validators && !run.ok) return false;
    }
    return true;
}

// Paired measurements: our call and the peer alternate on the same input, and
// each pair gives one ratio (ours / peer). Median and minimum of the ratios are
// what a busy machine disturbs least.
class PairedRatios {
public:
    void Add(double ours, double peer) {
        m_ours.push_back(ours);
        m_peer.push_back(peer);
        m_ratios.push_back(ours / peer);
    }
    bool Empty() const { return m_ratios.empty(); }
    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    struct Counters {
        double ours = 0, peer = 0, ratioMedian = 0, ratioMin = 0;
    };
    // The medians of both times and of the ratios, and the least ratio.
    Counters Summary() const {
        if (Empty()) return {};
        return {Median(m_ours), Median(m_peer), Median(m_ratios), *std::min_element(m_ratios.begin(), m_ratios.end())};
    }
    // Sets the counters and prints one line: "<what>: ours median, peer median, ratio median / minimum".
    // `unit` names what was measured ("ms" for wall time); the ratio counters
    // of another unit carry it in their names.
    void Report(benchmark::State& state, const std::string& what, const char* ours, const char* peer,
                const std::string& unit = "ms") const {
        if (Empty()) return;
        const double ratioMedian = Median(m_ratios);
        const double ratioMin = *std::min_element(m_ratios.begin(), m_ratios.end());
        const std::string ratio = unit == "ms" ? "ratio" : unit + "_ratio";
        state.counters[std::string(ours) + "_" + unit] = Median(m_ours);
        state.counters[std::string(peer) + "_" + unit] = Median(m_peer);
        state.counters[ratio + "_median"] = ratioMedian;
        state.counters[ratio + "_min"] = ratioMin;
        std::printf("%s: %s %.1f %s, %s %.1f %s (medians of %zu pairs), ratio median %.2f, minimum %.2f\n",
                    what.c_str(), ours, Median(m_ours), unit.c_str(), peer, Median(m_peer), unit.c_str(),
                    m_ratios.size(), ratioMedian, ratioMin);
        std::fflush(stdout);
    }

private:
    std::vector<double> m_ours, m_peer, m_ratios;
};

inline double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The machine's load average over the last minute (-1 when unknown), printed beside the figures.
inline double LoadAverage() {
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One run of the client program bench_client, a whole process: its wall time,
// CPU time (all its threads), minor faults, and the times it wrote of its
// manager's creation, the invoice's build, the call and the manager's release.
struct ClientRun {
    ProgramRun process;
    double createMs = 0, buildMs = 0, callMs = 0, releaseMs = 0;
    bool ok = false;
};

// Runs bench_client with `args` (the command and its arguments, the times
// file `times` among them where the command takes it).
inline ClientRun RunClient(const std::vector<std::string>& args, const std::string& times) {
    std::vector<std::string> command = {RECHNOVA_BIN_DIR "/bench_client"};
    command.insert(command.end(), args.begin(), args.end());
    std::remove(times.c_str());
    ClientRun run;
    run.process = RunProgram(command);
    std::FILE* in = std::fopen(times.c_str(), "r");
    run.ok = run.process.ok && in &&
             std::fscanf(in, "%lf %lf %lf %lf", &run.createMs, &run.buildMs, &run.callMs, &run.releaseMs) == 4;
    if (in) std::fclose(in);
    std::remove(times.c_str());
    return run;
}

// Whole processes against whole processes: the client's and the peer's wall
// and CPU times as paired ratios, and the parts of the client's process.
class ProcessPairs {
public:
    void Add(const ClientRun& ours, const ProgramRun& peer) {
        m_wall.Add(ours.process.ms, peer.ms);
        m_cpu.Add(ours.process.cpuMs, peer.cpuMs);
        m_create.push_back(ours.createMs);
        m_build.push_back(ours.buildMs);
        m_call.push_back(ours.callMs);
        m_release.push_back(ours.releaseMs);
        m_rest.push_back(ours.process.ms - ours.createMs - ours.buildMs - ours.callMs - ours.releaseMs);
    }
    // One pair per iteration of the benchmark: the client program with
    // `client` and the peer (a callable answering a ProgramRun), the order
    // alternating from pair to pair. False, with the benchmark's error set,
    // when a run failed.
    template <class Peer>
    bool Run(benchmark::State& state, const std::vector<std::string>& client, const std::string& times, Peer&& peer) {
        int pair = 0;
        for (auto _ : state) {
            ClientRun ours;
            ProgramRun theirs;
            if (pair++ % 2 == 0) {
                ours = RunClient(client, times);
                theirs = peer();
            } else {
                theirs = peer();
                ours = RunClient(client, times);
            }
            if (!ours.ok || !theirs.ok) {
                state.SkipWithError(!ours.ok ? "the client program failed" : "the peer program failed");
                return false;
            }
            Add(ours, theirs);
        }
        return true;
    }
    // Prints the wall and CPU lines ("<what>, whole processes"), the parts of
    // our process and the load average at the end.
    void Report(benchmark::State& state, const std::string& what, const char* ours, const char* peer,
                double loadBefore) const {
        m_wall.Report(state, what + ", whole processes, wall time", ours, peer);
        m_cpu.Report(state, what + ", whole processes, CPU time", ours, peer, "cpu_ms");
        const auto median = PairedRatios::Median;
        std::printf("%s, parts of the %s process (medians, ms): manager creation %.1f, build %.1f, call %.1f, "
                    "release %.1f, the rest (start, loading, exit) %.1f; load average %.1f to %.1f\n",
                    what.c_str(), ours, median(m_create), median(m_build), median(m_call), median(m_release),
                    median(m_rest), loadBefore, LoadAverage());
        std::fflush(stdout);
    }

private:
    PairedRatios m_wall, m_cpu;
    std::vector<double> m_create, m_build, m_call, m_release, m_rest;
};

// Peak memory of ours and of the peer, as counters and one printed line.
inline void ReportPeaks(benchmark::State& state, const std::string& what, long oursKB, long peerKB) {
    if (oursKB <= 0 || peerKB <= 0) return;
    state.counters["peak_mb"] = oursKB / 1024.0;
    state.counters["xmllint_peak_mb"] = peerKB / 1024.0;
    state.counters["peak_ratio"] = double(oursKB) / double(peerKB);
    std::printf("%s: peak memory %.1f MB, xmllint %.1f MB, ratio %.2f\n", what.c_str(), oursKB / 1024.0,
                peerKB / 1024.0, double(oursKB) / double(peerKB));
    std::fflush(stdout);
}

// The main function of a benchmark program: the benchmarks run in the folders of this run.
inline int RunBenchmarks(int argc, char** argv) {
    BenchFolders folders;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace rechnova::bench
