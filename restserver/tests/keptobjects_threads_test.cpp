// Kept objects under concurrent use: calls on objects, idle sweeps and
// destructions at the same time, as the listener's threads and the service
// thread meet them. Run by the ThreadSanitizer build too.
#include "keptobjects.h"
#include "modulelogfile.h"
#include "resttest.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace rechnova::rest {
namespace {

class KeptObjectsThreads : public test::RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        ModuleLog().Close();
        ModuleLog().Open(0, LogFile());
        ASSERT_TRUE(RegisterCore());
    }
    void TearDown() override {
        ModuleLog().Close();
        RestTest::TearDown();
    }
};

TEST_F(KeptObjectsThreads, CallsSweepsAndDestructionsTogether) {
    std::atomic<int64_t> now{1000000};
    CKeptObjects objects([&now] { return now.load(); }, [] { return int64_t(300); });

    std::vector<long> requests;
    for (int i = 0; i < 4; ++i) {
        auto manager = CreateManager();
        ASSERT_TRUE(manager);
        long m = 0, r = 0;
        ASSERT_EQ(objects.RegisterInstance(0, manager, &m), 0);
        ASSERT_EQ(objects.RegisterInstance(m, RequestOf(manager.get()), &r), 0);
        requests.push_back(r);
    }

    std::mutex addressesLock;
    std::vector<long> addresses;
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};

    // A call as the endpoint handler makes one: check, take the manager's lock,
    // use the object, keep what it hands out.
    auto worker = [&](int seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 150; ++i) {
            const long request = requests[random() % requests.size()];
            if (objects.Validate("IGeneralInvoiceRequest", "GetCreateAddress", request) != 0) continue;
            std::shared_ptr<ManagerLock> lock = objects.GetLock(request);
            if (!lock) continue;
            std::unique_lock<ManagerLock> held(*lock, std::defer_lock);
            if (!held.try_lock_for(CKeptObjects::kLockWait)) continue;
            ComPtr<IGeneralInvoiceRequest> target = objects.Find<IGeneralInvoiceRequest>(request);
            if (!target) continue;
            long handle = 0;
            if (objects.RegisterInstance(request, NewAddress(target.get()), &handle) == 0) {
                std::lock_guard<std::mutex> guard(addressesLock);
                addresses.push_back(handle);
            }
            ++calls;
        }
    };
    auto sweeper = [&] {
        while (!done) {
            now += 100;  // objects fall idle while the others work
            objects.ReleaseIdle(false);
            std::this_thread::yield();
        }
    };
    auto destroyer = [&] {
        std::mt19937 random(7);
        while (!done) {
            long handle = 0;
            {
                std::lock_guard<std::mutex> guard(addressesLock);
                if (!addresses.empty()) handle = addresses[random() % addresses.size()];
            }
            if (handle) objects.DestructInstance("IAddress", handle);
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i + 1);
    std::thread sweep(sweeper);
    std::thread destroy(destroyer);
    for (std::thread& thread : threads) thread.join();
    done = true;
    sweep.join();
    destroy.join();

    EXPECT_GT(calls.load(), 100) << "calls";
    objects.ReleaseIdle(true);
    EXPECT_EQ(objects.Count(), 0u);
    EXPECT_EQ(LiveObjectCount(), 0);
}

// Managers are made and destroyed while other threads look up kept objects
// without pause (the look-ups share the guard, whatever adds or removes holds it
// alone): each of the writer's steps gets through while look-ups keep coming,
// instead of waiting for a moment in which none runs. The look-ups give up once
// they ran a long stretch (many times what a step takes) without a step of the
// writer; they must not have to.
TEST_F(KeptObjectsThreads, ManagersComeAndGoWhileLookUpsNeverPause) {
    CKeptObjects objects([] { return int64_t(1000000); }, [] { return int64_t(300); });
    auto manager = CreateManager();
    ASSERT_TRUE(manager);
    long m = 0, r = 0;
    ASSERT_EQ(objects.RegisterInstance(0, manager, &m), 0);
    ASSERT_EQ(objects.RegisterInstance(m, RequestOf(manager.get()), &r), 0);

    constexpr long kPatience = 500000;  // look-ups without a step of the writer
    std::atomic<long> sinceStep{0};
    std::atomic<bool> writerDone{false}, gaveUp{false};
    std::atomic<long> missed{0};
    const std::string interfaceName = "IGeneralInvoiceRequest", method = "GetCreateAddress";
    auto lookUps = [&] {
        while (!writerDone.load(std::memory_order_relaxed) && !gaveUp.load(std::memory_order_relaxed)) {
            const bool found = objects.Validate(interfaceName, method, r) == 0 && objects.GetLock(r) &&
                               objects.Find<IGeneralInvoiceRequest>(r);
            if (!found) ++missed;
            if (sinceStep.fetch_add(1, std::memory_order_relaxed) > kPatience) gaveUp = true;
        }
    };
    std::vector<std::thread> threads;
    const unsigned readers = std::max(8u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < readers; ++i) threads.emplace_back(lookUps);
    int rounds = 0;
    long worst = 0;
    for (; rounds < 40 && !gaveUp; ++rounds) {
        auto made = CreateManager();
        long handle = 0;
        sinceStep = 0;
        const long registered = objects.RegisterInstance(0, made, &handle);
        worst = std::max(worst, sinceStep.exchange(0));
        EXPECT_EQ(registered, 0);
        if (registered != 0) break;
        EXPECT_EQ(objects.DestructInstance("IRechnova", handle), 1);
        worst = std::max(worst, sinceStep.exchange(0));
    }
    writerDone = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(gaveUp.load()) << "the writer waited out " << kPatience << " look-ups after " << rounds
                                << " rounds (at most " << worst << " before)";
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(objects.Count(), 2u);
}

// A client striking past the limit while other clients' strikes are forgiven
// and forgotten (the map empties, and calls of clients without strikes skip
// the lock again) is slowed once its strikes are in, on every address of its
// /64; those forgiven are not.
TEST(SlowingThreads, StrikesPastTheLimitSlowWhileOthersAreForgotten) {
    CKeptObjects objects([] { return int64_t(1000000); }, [] { return int64_t(300); });
    std::atomic<bool> done{false};
    std::atomic<int> forgotten{0};
    // Clients drawing one unknown handle each, forgiven after half a second.
    auto forgiven = [&](int k) {
        const std::string peer = "192.0.2." + std::to_string(k);
        for (int round = 0; round < 3; ++round) {
            objects.Strike(peer);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            int wait = 0;
            if (!objects.Slowed(peer, &wait)) ++forgotten;
        }
    };
    // Calls of the scanner's /64 and of clients without strikes all along.
    auto asking = [&](int k) {
        int wait = 0;
        while (!done) {
            objects.Slowed("2001:db8:5:6::" + std::to_string(k), &wait);
            objects.Slowed("198.51.100." + std::to_string(k), &wait);
        }
    };
    std::vector<std::thread> threads;
    for (int k = 1; k <= 4; ++k) threads.emplace_back(forgiven, k);
    for (int k = 1; k <= 4; ++k) threads.emplace_back(asking, k);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(550));  // as the others' strikes are forgotten
        for (int i = 0; i <= static_cast<int>(CKeptObjects::kStrikeLimit) + 4; ++i) objects.Strike("2001:db8:5:6::" + std::to_string(100 + i));
        int wait = 0;
        EXPECT_TRUE(objects.Slowed("2001:db8:5:6::1", &wait)) << round;
        EXPECT_TRUE(objects.Slowed("2001:db8:5:6:ffff::1", &wait)) << round;
        EXPECT_FALSE(objects.Slowed("198.51.100.9", &wait)) << round;
    }
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(forgotten.load(), 12);
}

}  // namespace
}  // namespace rechnova::rest
