// Kept objects under concurrent use: calls on objects, idle sweeps and
// destructions at the same time, as the listener's threads and the service
// thread meet them. Run by the ThreadSanitizer build too.
#include "keptobjects.h"
#include "modulelogfile.h"
#include "resttest.h"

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

}  // namespace
}  // namespace rechnova::rest
