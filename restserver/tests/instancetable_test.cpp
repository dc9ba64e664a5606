// The instance table, the kept objects with their handles, and the idle sweep.
#include "endpointhandler.h"
#include "instancetable.h"
#include "keptobjects.h"
#include "modulelogfile.h"
#include "resttest.h"

#include <algorithm>
#include <set>

namespace rechnova::rest {
namespace {

// A table on a clock that the test moves.
struct TableFixture {
    // Seconds on the test's own clock. The table reads it through a callback, so raising this
    // field between two calls is all it takes to let entries age.
    int64_t now = 1000000;
    int64_t limit = 300;
    // Both callbacks capture this, so a fixture must stay where it was built: a copy's table would
    // go on reading the clock and limit of the original.
    CInstanceTable table{[this] { return now; }, [this] { return limit; }};

    // Every handle that RemoveNext yields for (interface, handle), with its interface.
    std::vector<std::pair<long, std::string>> Drain(const std::string& interfaceName, long handle) {
        // RemoveNext hands out one handle per call, children first, and writes its interface to
        // kind. The loop ends at 0, which is why 0 can't serve as a handle.
        std::vector<std::pair<long, std::string>> out;
        std::string kind;
        while (long next = table.RemoveNext(interfaceName, handle, kind)) out.emplace_back(next, kind);
        return out;
    }
    // The same loop over CollectIdle. With forced set, the time since the last use no longer
    // counts.
    std::vector<std::pair<long, std::string>> Sweep(bool forced) {
        std::vector<std::pair<long, std::string>> out;
        std::string kind;
        while (long next = table.CollectIdle("IRechnova", kind, forced)) out.emplace_back(next, kind);
        return out;
    }
};

using Yield = std::vector<std::pair<long, std::string>>;

TEST(InstanceTable, ValidateAndRegisterRules) {
    TableFixture f;
    // Handle 0 stands for no object yet, so it passes for the call that creates a manager and
    // gives 402 for GetModus, which needs an existing one. The next line shows that letter case in
    // both names is ignored.
    EXPECT_EQ(f.table.Validate("IRechnova", "GetCreateRechnova", 0), 0);
    EXPECT_EQ(f.table.Validate("irechnova", "getcreaterechnova", 0), 0);
    EXPECT_EQ(f.table.Validate("IRechnova", "GetModus", 0), 402);
    EXPECT_EQ(f.table.Register("IRechnova", 0, 0), 402);
    EXPECT_EQ(f.table.Register("", 0, 5), 402);

    ASSERT_EQ(f.table.Register("IRechnova", 0, 10), 0);
    auto lock = f.table.GetLock(10);
    ASSERT_TRUE(lock);
    EXPECT_EQ(f.table.Register("IRechnova", 0, 10), 0);  // again: same lock
    // Registering a known handle again must not replace its lock. Otherwise a thread holding the
    // old lock and one taking the new lock could work on the same manager at once.
    EXPECT_EQ(f.table.GetLock(10), lock);

    EXPECT_EQ(f.table.Register("IAddress", 99, 20), 402);  // parent unknown: nothing stored
    EXPECT_EQ(f.table.Validate("IAddress", "GetType", 20), 402);
    // Builds the chain 10, 30, 40. The lock and the manager of 40 are therefore found two levels
    // up, at 10.
    ASSERT_EQ(f.table.Register("IGeneralInvoiceRequest", 10, 30), 0);
    ASSERT_EQ(f.table.Register("IServiceExInput", 30, 40), 0);
    EXPECT_EQ(f.table.GetLock(40), lock);  // a service input takes its request's manager's lock
    EXPECT_EQ(f.table.Validate("IAddress", "SetPostal", 30), 0);  // the name is not tested against the kind
    // The manager's interface is the exception to the line above: a request's handle is refused
    // when the call names IRechnova.
    EXPECT_EQ(f.table.Validate("IRechnova", "GetModus", 30), 402);
    EXPECT_EQ(f.table.ManagerOf(40), 10);
}

TEST(InstanceTable, DestroyReleasesChildrenBeforeTheirParent) {
    TableFixture f;
    // The handles are chosen so that plain numeric order or order of registration would fail: the
    // manager has the highest number, and 80 is registered before 70. Expected is depth first,
    // siblings by ascending handle: 70, 80 and 90 go before their parent 50, then 60, and 100
    // last.
    f.table.Register("IRechnova", 0, 100);
    f.table.Register("IGeneralInvoiceRequest", 100, 50);
    f.table.Register("IGeneralInvoiceResult", 100, 60);
    f.table.Register("IAddress", 50, 80);
    f.table.Register("IAddress", 50, 70);
    f.table.Register("IServiceExInput", 50, 90);
    EXPECT_EQ(f.Drain("IRechnova", 100), (Yield{{70, "IAddress"}, {80, "IAddress"}, {90, "IServiceExInput"},
                                                 {50, "IGeneralInvoiceRequest"}, {60, "IGeneralInvoiceResult"},
                                                 {100, "IRechnova"}}));
    // Handles leave the table as they are yielded, so a second drain of the same manager ends at
    // once.
    EXPECT_EQ(f.Drain("IRechnova", 100), Yield{});

    // Handles that were removed can be registered anew. This smaller tree is for destroying a
    // branch instead of the whole.
    f.table.Register("IRechnova", 0, 100);
    f.table.Register("IGeneralInvoiceRequest", 100, 50);
    f.table.Register("IGeneralInvoiceResult", 100, 60);
    f.table.Register("IAddress", 50, 80);
    f.table.Register("IServiceExInput", 50, 90);
    // Starting at the request takes its own descendants and itself. Its sibling 60 and its parent
    // 100 must still validate afterwards.
    EXPECT_EQ(f.Drain("IGeneralInvoiceRequest", 50),
              (Yield{{80, "IAddress"}, {90, "IServiceExInput"}, {50, "IGeneralInvoiceRequest"}}));
    EXPECT_EQ(f.table.Validate("IGeneralInvoiceResult", "x", 60), 0);
    EXPECT_EQ(f.table.Validate("IRechnova", "x", 100), 0);
}

TEST(InstanceTable, IdleObjectsAndTheForcedSweep) {
    TableFixture f;
    f.table.Register("IRechnova", 0, 100);
    f.table.Register("IGeneralInvoiceRequest", 100, 50);
    f.table.Register("IAddress", 50, 70);
    f.table.Register("IRechnova", 0, 200);
    f.table.Register("IGeneralInvoiceResult", 200, 20);

    f.now += 300;  // used exactly the limit ago: not idle
    EXPECT_EQ(f.Sweep(false), Yield{});
    f.now += 1;
    // Validate also renews the time of last use. Manager 200 is now stamped 1000301 while its
    // result 20 keeps 1000000, so using a parent does not keep its children alive.
    f.table.Validate("IRechnova", "GetModus", 200);  // manager 200 in use, its result idle
    // An idle tree comes out bottom up, as when it is destroyed. Result 20 goes alone, although
    // its manager stays.
    EXPECT_EQ(f.Sweep(false), (Yield{{70, "IAddress"}, {50, "IGeneralInvoiceRequest"}, {100, "IRechnova"},
                                     {20, "IGeneralInvoiceResult"}}));
    EXPECT_FALSE(f.table.GetLock(100));
    EXPECT_TRUE(f.table.GetLock(200));
    // Manager 200 was used in this very second, so only the forced sweep can take it.
    EXPECT_EQ(f.Sweep(true), (Yield{{200, "IRechnova"}}));
    EXPECT_TRUE(f.table.Empty());
}

// Kept objects of the real core.
class KeptObjectsTest : public test::RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        test::WriteFileText(IniFile(), "[Settings]\r\nInterface_Max_Inactivity_Sec=300\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                           WorkDir() + "\r\n");
        // The log is closed first so that Open starts on this test's file, in which the tests
        // count lines.
        ModuleLog().Close();
        ModuleLog().Open(1, LogFile());
        ASSERT_TRUE(RegisterCore());
    }
    void TearDown() override {
        ModuleLog().Close();
        RestTest::TearDown();
    }
};

TEST_F(KeptObjectsTest, HandlesAreRandomDistinctAndStablePerObject) {
    CKeptObjects objects([] { return int64_t(time(nullptr)); }, [] { return int64_t(3600); });
    auto manager = CreateManager();
    ASSERT_TRUE(manager);
    long managerHandle = 0, requestHandle = 0, again = 0;
    ASSERT_EQ(objects.RegisterInstance(0, manager, &managerHandle), 0);
    ASSERT_EQ(objects.RegisterInstance(managerHandle, RequestOf(manager.get()), &requestHandle), 0);
    // RequestOf yields the same request object again, and registering an object that is already
    // kept returns its existing handle instead of a second one.
    ASSERT_EQ(objects.RegisterInstance(managerHandle, RequestOf(manager.get()), &again), 0);
    EXPECT_EQ(again, requestHandle);  // the one request keeps one handle

    auto request = objects.Find<IGeneralInvoiceRequest>(requestHandle);
    ASSERT_TRUE(request);
    std::vector<long> handles;
    for (int i = 0; i < 10000; ++i) {
        long handle = 0;
        ASSERT_EQ(objects.RegisterInstance(requestHandle, NewAddress(request.get()), &handle), 0);
        handles.push_back(handle);
    }
    // Below 2^53 a double holds every integer exactly, so a handle survives a reader that stores
    // numbers as doubles. The shift needs a 64-bit long.
    EXPECT_TRUE(std::all_of(handles.begin(), handles.end(), [](long h) { return h > 0 && h < (long{1} << 53); }));
    EXPECT_EQ(std::set<long>(handles.begin(), handles.end()).size(), handles.size());
    // Counts neighbours that differ by exactly one. A plain counter would score 9999 here, while
    // random handles score about 0; the bound of 5 leaves room for chance.
    int sequential = 0;
    for (size_t i = 1; i < handles.size(); ++i) sequential += handles[i] == handles[i - 1] + 1;
    EXPECT_LT(sequential, 5);
    EXPECT_FALSE(objects.Find<IRechnova>(handles[0]));  // a handle names an object of its own interface only
    EXPECT_TRUE(objects.Find<IAddress>(handles[0]));

    // 10000 addresses, the request and the manager make 10002. The references that the test still
    // holds to manager and request do not change the count.
    EXPECT_EQ(objects.DestructInstance("IRechnova", managerHandle), 10002);
    EXPECT_EQ(objects.Count(), 0u);
    EXPECT_EQ(LinesWith(LogFile(), "location=[destruct]").size(), 10002u);
}

TEST_F(KeptObjectsTest, ObjectArgumentOfAnotherManagerIsUnknown) {
    CKeptObjects objects([] { return int64_t(time(nullptr)); }, [] { return int64_t(3600); });
    long managerA = 0, managerB = 0, requestA = 0, requestB = 0, addressA = 0;
    auto a = CreateManager();
    auto b = CreateManager();
    ASSERT_EQ(objects.RegisterInstance(0, a, &managerA), 0);
    ASSERT_EQ(objects.RegisterInstance(0, b, &managerB), 0);
    ASSERT_EQ(objects.RegisterInstance(managerA, RequestOf(a.get()), &requestA), 0);
    ASSERT_EQ(objects.RegisterInstance(managerB, RequestOf(b.get()), &requestB), 0);
    ASSERT_EQ(objects.RegisterInstance(requestA, NewAddress(RequestOf(a.get()).get()), &addressA), 0);

    // The second handle is the object being called. An argument is accepted if both lead to the
    // same manager: addressA and requestA both lead to managerA, whereas requestB and managerB
    // lead elsewhere and 12345 leads nowhere.
    EXPECT_TRUE(objects.FindArgument<IAddress>(addressA, requestA));
    EXPECT_FALSE(objects.FindArgument<IAddress>(addressA, requestB));
    EXPECT_FALSE(objects.FindArgument<IAddress>(addressA, managerB));
    EXPECT_FALSE(objects.FindArgument<IAddress>(addressA, 12345));
    // Destroying manager B's request through its own interface leaves manager A's objects alone.
    EXPECT_EQ(objects.DestructInstance("IGeneralInvoiceRequest", requestB), 1);
    EXPECT_TRUE(objects.Find<IAddress>(addressA));
    // Registering under a parent that is not kept stores nothing.
    long orphan = 0;
    // The request object itself still lives through b, but its handle is gone, and the handle is
    // what counts. The output stays 0.
    EXPECT_EQ(objects.RegisterInstance(requestB, NewAddress(RequestOf(b.get()).get()), &orphan), 402);
    EXPECT_EQ(orphan, 0);
}

TEST_F(KeptObjectsTest, SweepWithAnInjectedClock) {
    // Declared before the handler, which reads it by reference, and so destroyed after it.
    int64_t now = 5000000;
    EndpointOptions options;
    options.now = [&now] { return now; };
    CEndpointHandler handler(web::uri("http://127.0.0.1:1/rechnovaServer450"), IniFile(), nullptr, options);
    CKeptObjects& objects = handler.Objects();

    handler.RunSanityChecks(false);  // nothing kept: start and end lines only
    auto manager = CreateManager();
    long m = 0, r = 0, a1 = 0, a2 = 0;
    ASSERT_EQ(objects.RegisterInstance(0, manager, &m), 0);
    ASSERT_EQ(objects.RegisterInstance(m, RequestOf(manager.get()), &r), 0);
    auto request = objects.Find<IGeneralInvoiceRequest>(r);
    ASSERT_EQ(objects.RegisterInstance(r, NewAddress(request.get()), &a1), 0);
    // From here the stamps differ: a1 and the request keep 5000000, a2 and the manager get
    // 5000200. Registering a2 renews the manager but not the request directly above it, so the
    // first sweep at 5000301 releases the request while its child a2 stays.
    now += 200;
    ASSERT_EQ(objects.RegisterInstance(r, NewAddress(request.get()), &a2), 0);  // refreshes the manager too
    // The test gives up its own references, so that they don't keep the objects alive past the
    // sweep.
    request.reset();
    manager.reset();

    now += 101;  // a1 and the request idle (301 s); a2 and the manager (refreshed by a2) not
    handler.RunSanityChecks(false);
    now += 200;  // a2 and the manager idle
    handler.RunSanityChecks(false);

    // Three runs write a start and an end line each, so the odd indexes are end lines. The first
    // number in the brackets is how many objects the run released.
    const auto lines = LinesWith(LogFile(), "RunSanityChecks");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("<!-- Start of CEndpointHandler::RunSanityChecks(doCheck) = (0,0) "), std::string::npos);
    EXPECT_NE(lines[1].find("<!-- End   of CEndpointHandler::RunSanityChecks(doCheck) = (0,0) "), std::string::npos);
    EXPECT_NE(lines[3].find("RunSanityChecks(doCheck) = (2,0)"), std::string::npos);
    EXPECT_NE(lines[5].find("RunSanityChecks(doCheck) = (2,0)"), std::string::npos);

    const auto released = LinesWith(LogFile(), "COMInstanceDel");
    const std::vector<std::string> expected = {
        "interface=[IAddress] address=[" + std::to_string(a1) + "] location=[sanity]",
        "interface=[IGeneralInvoiceRequest] address=[" + std::to_string(r) + "] location=[sanity]",
        "interface=[IAddress] address=[" + std::to_string(a2) + "] location=[sanity]",
        "interface=[IRechnova] address=[" + std::to_string(m) + "] location=[sanity]",
    };
    // Stops the test on a mismatch, as the loop below would otherwise read past the end of
    // released.
    ASSERT_EQ(released.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NE(released[i].find(expected[i]), std::string::npos) << released[i];
    EXPECT_EQ(objects.Count(), 0u);
}

// Three managers with one request each make 6 objects. They were registered moments ago, so an
// ordinary idle sweep would leave them; Shutdown must release them anyway, and logs its run as
// doDelete instead of doCheck.
TEST_F(KeptObjectsTest, ShutdownReleasesEveryManagerRegardlessOfUse) {
    EndpointOptions options;
    CEndpointHandler handler(web::uri("http://127.0.0.1:1/rechnovaServer450"), IniFile(), nullptr, options);
    for (int i = 0; i < 3; ++i) {
        long m = 0, r = 0;
        auto manager = CreateManager();
        ASSERT_EQ(handler.Objects().RegisterInstance(0, manager, &m), 0);
        ASSERT_EQ(handler.Objects().RegisterInstance(m, RequestOf(manager.get()), &r), 0);
    }
    handler.Shutdown();
    EXPECT_EQ(handler.Objects().Count(), 0u);
    EXPECT_EQ(LinesWith(LogFile(), "location=[sanity]").size(), 6u);
    EXPECT_EQ(LinesWith(LogFile(), "RunSanityChecks(doDelete) = (6,0)").size(), 1u);
}

}  // namespace
}  // namespace rechnova::rest
