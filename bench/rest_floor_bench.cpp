// The REST server against its floor, each in a process of its own on loopback:
// the server program (RechnovaServer450 -debug, module log at level 1) answering
// GET IRechnova/GetModus, and a bare synchronous Boost.Beast server
// (bare_beast_server) answering the same JSON. Clients keep one connection each
// and send the same request; rounds alternate between the two. For one client
// and for many: the median round trip, the calls per second, and the server
// process's CPU time per call (user + system, from /proc), with the ratios
// server / floor (goal: round trip at most 3x, CPU at most 4x with one client;
// at least 0.5x the floor's calls/s with 50 clients). The load average is
// printed with the figures.
//
// Each figure is taken twice: with the processes free to run on any CPU, where
// the scheduler shares CPU per thread (the bare server's thread per connection
// against our fixed pool, both among the client threads), and pinned: both
// servers on the first half of the CPUs this program may use, the client threads
// on the other half, so that the servers' cost per call decides, not their
// number of threads.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_TESTS=OFF &&
//     cmake --build build-rel --target rest_floor_bench
//   build-rel/bin/rest_floor_bench [clients] [calls per client and round] [rounds] [server program]
#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child process, ended with SIGTERM.
struct Child {
    pid_t pid = 0;
    bool Start(std::vector<std::string> argv, const std::string& output) {
        std::vector<char*> raw;
        for (std::string& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const bool started = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return started;
    }
    // User and system CPU time so far, in microseconds.
    double CpuMicros() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// One keep-alive connection with blocking calls; a reply is read by its Content-Length.
class Connection {
public:
    explicit Connection(int port) {
        m_fd = rechnova::test::ConnectToLoopback(port);
        if (m_fd < 0) return;
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval wait{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The reply's body, or empty when the call failed (not 200).
    std::string Call(const std::string& request) {
        if (m_fd < 0 || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return {};
        std::string text;
        char buffer[4096];
        for (;;) {
            const size_t end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t at = text.find("Content-Length: ");
                const size_t length = at < end ? std::stoul(text.substr(at + 16)) : 0;
                if (text.size() >= end + 4 + length) {
                    const bool ok = text.rfind("HTTP/1.1 200", 0) == 0;
                    std::string body = text.substr(end + 4, length);
                    return ok ? body : std::string();
                }
            }
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            text.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
};

struct Round {
    double medianMicros = 0;
    double callsPerSecond = 0;
    double cpuMicrosPerCall = 0;
};

// `requests.size()` clients, each on its connection, make `calls` calls.
Round Load(const Child& server, int port, const std::vector<std::string>& requests, int calls, std::atomic<long>& errors) {
    std::vector<std::vector<double>> times(requests.size());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < requests.size(); ++c) {
        threads.emplace_back([&, c] {
            Connection connection(port);
            connection.Call(requests[c]);  // warm
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < calls; ++i) {
                const auto start = Clock::now();
                if (connection.Call(requests[c]).empty()) errors++;
                times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    while (ready < static_cast<int>(requests.size())) std::this_thread::yield();
    const double cpuBefore = server.CpuMicros();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double total = static_cast<double>(requests.size()) * calls;
    std::vector<double> all;
    for (const auto& own : times) all.insert(all.end(), own.begin(), own.end());
    std::sort(all.begin(), all.end());
    return Round{all[all.size() / 2], total / seconds, (server.CpuMicros() - cpuBefore) / total};
}

// Every thread of process `pid` to `cpus` (threads made later take the mask of their maker).
void PinProcess(pid_t pid, const cpu_set_t& cpus) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) return;
    while (const dirent* task = ::readdir(tasks))
        if (task->d_name[0] != '.') ::sched_setaffinity(std::atoi(task->d_name), sizeof cpus, &cpus);
    ::closedir(tasks);
}

// The CPUs this program may use; the first half for the servers, the rest for the clients.
struct Cpus {
    cpu_set_t all, servers, clients;
    int count = 0;
    Cpus() {
        CPU_ZERO(&all);
        CPU_ZERO(&servers);
        CPU_ZERO(&clients);
        ::sched_getaffinity(0, sizeof all, &all);
        const int total = CPU_COUNT(&all);
        for (int cpu = 0; cpu < CPU_SETSIZE && count < total; ++cpu) {
            if (!CPU_ISSET(cpu, &all)) continue;
            CPU_SET(cpu, count < total / 2 ? &servers : &clients);
            ++count;
        }
    }
    std::string List(const cpu_set_t& set) const {
        std::string text;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
        return text;
    }
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int many = argc > 1 ? std::atoi(argv[1]) : 50;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    rechnova::test::TempEnvironment folders;
    if (std::system(RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libRechnova450.so >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "the core could not be registered\n");
        return 1;
    }
    const int restPort = rechnova::test::FreePort();
    const std::string prefix = "/rechnovaServer450";
    rechnova::test::WriteFileText(folders.DataDir() + "/RechnovaServer450.ini",
                                  "[Settings]\r\nEndpoint=http://127.0.0.1:" + std::to_string(restPort) + prefix +
                                      "\r\nisInstalled=1\r\nlogLevel=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + folders.WorkDir() + "\r\n");
    Child rest;
    const std::string program = argc > 4 ? argv[4] : RECHNOVA_BIN_DIR "/RechnovaServer450";
    if (!rest.Start({program, "-debug"}, folders.DataDir() + "/rest.out")) return 1;

    // Each client has its manager; the call asks for a property of it.
    std::vector<std::string> requests;
    std::string answer;
    for (int c = 0; c < many; ++c) {
        std::string created;
        for (int i = 0; i < 300 && created.empty(); ++i) {
            Connection setup(restPort);
            created = setup.Call("GET " + prefix + "/IRechnova/GetCreateRechnova HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            if (created.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const size_t colon = created.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "no manager: %s\n", created.c_str());
            return 1;
        }
        const std::string handle = created.substr(colon + 1, created.find('}') - colon - 1);
        requests.push_back("GET " + prefix + "/IRechnova/GetModus?pIRechnova=" + handle +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        answer = Connection(restPort).Call(requests.back());
    }
    const int barePort = rechnova::test::FreePort();
    Child bare;
    if (!bare.Start({RECHNOVA_BIN_DIR "/bare_beast_server", std::to_string(barePort), answer}, folders.DataDir() + "/bare.out"))
        return 1;
    for (int i = 0; i < 100 && Connection(barePort).Call(requests[0]).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    double load[3] = {0, 0, 0};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    std::printf("GET IRechnova/GetModus answering %s; %d calls per client and round, %d rounds; load average %.1f\n",
                answer.c_str(), calls, rounds, load[0]);
    const Cpus cpus;
    const bool canPin = cpus.count >= 2;
    if (canPin)
        std::printf("pinned: both servers on CPUs %s, the clients on CPUs %s\n", cpus.List(cpus.servers).c_str(),
                    cpus.List(cpus.clients).c_str());
    std::atomic<long> errors{0};
    for (int clients : {1, many}) {
        const std::vector<std::string> used(requests.begin(), requests.begin() + clients);
        const int each = clients == 1 ? calls : std::max(1, calls / 10);
        for (const bool pinned : {false, true}) {
            if (pinned && !canPin) continue;
            const char* mode = pinned ? "pinned" : "free";
            // The client threads take the mask of this thread when they are made.
            PinProcess(rest.pid, pinned ? cpus.servers : cpus.all);
            PinProcess(bare.pid, pinned ? cpus.servers : cpus.all);
            ::sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &cpus.clients : &cpus.all);
            std::vector<double> rtt, throughput, cpu;
            for (int r = 0; r < rounds; ++r) {
                const Round ours = Load(rest, restPort, used, each, errors);
                const Round floor = Load(bare, barePort, used, each, errors);
                rtt.push_back(ours.medianMicros / floor.medianMicros);
                throughput.push_back(ours.callsPerSecond / floor.callsPerSecond);
                cpu.push_back(ours.cpuMicrosPerCall / floor.cpuMicrosPerCall);
                std::printf("%2d client(s), %s, round %d: server %.1f us, %.0f calls/s, CPU %.1f us/call | bare Beast "
                            "%.1f us, %.0f calls/s, CPU %.1f us/call\n",
                            clients, mode, r + 1, ours.medianMicros, ours.callsPerSecond, ours.cpuMicrosPerCall,
                            floor.medianMicros, floor.callsPerSecond, floor.cpuMicrosPerCall);
            }
            std::printf("%2d client(s), %s: median ratios server/bare: round trip %.2f, CPU per call %.2f, calls/s "
                        "%.2f\n",
                        clients, mode, Median(rtt), Median(cpu), Median(throughput));
        }
        ::sched_setaffinity(0, sizeof(cpu_set_t), &cpus.all);
    }
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    std::printf("errors %ld; load average at the end %.1f (goals with one client: round trip at most 3x, CPU at most 4x; "
                "with %d clients at least 0.5x the bare server's calls/s, see bench/README.md)\n",
                errors.load(), load[0], many);
    return errors == 0 ? 0 : 1;
}
