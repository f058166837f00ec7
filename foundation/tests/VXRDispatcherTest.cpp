// VXRDispatcher: handles and slots of the registry, take-over of a full registry, unregistering
// and deleting, dispatch by handle and method name, faults and failures, requests read in
// pieces, deferred deletions and the registry under several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "VXRDispatcher.h"
#include "VelmorEncoding.h"

namespace {

std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// A clock the test moves by hand.
class ManualClock {
public:
    explicit ManualClock(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&ManualClock::Read);
    }
    ~ManualClock() { SetNowFunctionForTesting(m_Previous); }
    void Set(int64_t now) { s_Now = now; }

private:
    static int64_t Read() { return s_Now; }
    static inline int64_t s_Now = 0;
    NowFunction m_Previous;
};

// 1994-11-06 08:49:37 UTC: handles must not follow from it.
const int64_t kT = 784111777;

int SlotOf(int handle)
{
    return handle & 0xFF;
}

// A callable whose work is a function; it records its calls and its own deletion.
class TestCallable : public VXRCallable {
public:
    typedef std::function<void(VXRDispatcher*, VXRMethodCall*, VXRMethodResponse*)> Handler;

    explicit TestCallable(int* deletions = nullptr, Handler handler = nullptr)
        : m_Deletions(deletions), m_Handler(std::move(handler))
    {
    }
    ~TestCallable() override
    {
        if (m_Deletions != nullptr) {
            ++*m_Deletions;
        }
    }
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        calls.push_back(call->GetMethodName().GetString());
        if (m_Handler) {
            m_Handler(dispatcher, call, response);
        }
    }

    std::vector<std::string> calls;

private:
    int* m_Deletions;
    Handler m_Handler;
};

std::string Call(const char* method, const std::string& params)
{
    return std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method + "</methodName><params>" + params +
           "</params></methodCall>";
}

std::string IntParam(const char* name, int value)
{
    return std::string("<param name=\"") + name + "\"><value><int>" + std::to_string(value) + "</int></value></param>";
}

const char kEmptyResponse[] = "<?xml version=\"1.0\"?><methodResponse><params></params></methodResponse>";

// Runs `body` and returns the CVException it throws (code 0 when it throws none).
CVException Caught(const std::function<void()>& body)
{
    try {
        body();
    } catch (const CVException& e) {
        return e;
    }
    return CVException(static_cast<CVExceptionCode>(0), "", 0, "", "", nullptr, "no exception");
}

// Hands out a text in pieces of at most `size` bytes.
struct PieceSource {
    std::string text;
    size_t size;
    size_t offset = 0;
    int calls = 0;
};

bool ReadPiece(char* buffer, int& length, int maxLength, void* context)
{
    PieceSource* source = static_cast<PieceSource*>(context);
    ++source->calls;
    EXPECT_EQ(4095, maxLength);
    if (source->offset >= source->text.size()) {
        return false;
    }
    size_t count = std::min(source->size, source->text.size() - source->offset);
    memcpy(buffer, source->text.data() + source->offset, count);
    source->offset += count;
    length = static_cast<int>(count);
    return true;
}

}  // namespace

TEST(VXRDispatcherTest, HandlesCarryTheirSlotAndRandomBits)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    TestCallable a, b;

    EXPECT_EQ(-1, dispatcher.RegisterCallable(nullptr));
    int handleA = dispatcher.RegisterCallable(&a);
    int handleB = dispatcher.RegisterCallable(&b);
    EXPECT_EQ(0, SlotOf(handleA));
    EXPECT_EQ(1, SlotOf(handleB));

    // The same slot filled again and again within one second: each handle is positive, has
    // random bits above the slot and differs from the one before; they do not repeat.
    std::set<int> seen;
    int previous = 0;
    VXRDispatcher other;
    TestCallable c;
    for (int round = 0; round < 64; ++round) {
        int handle = other.RegisterCallable(&c);
        EXPECT_EQ(0, SlotOf(handle));
        EXPECT_GT(handle, 0);
        EXPECT_NE(0, handle >> 8);
        EXPECT_NE(previous, handle);
        seen.insert(handle);
        previous = handle;
        other.UnregisterCallable(handle, false);
    }
    EXPECT_GE(seen.size(), 60u);
    // Nor do they follow the time: a handle issued at the same second by another registry is
    // not this one's.
    EXPECT_EQ(0u, seen.count(handleA));

    EXPECT_EQ(&a, dispatcher.GetCallableByHandle(handleA));
    EXPECT_EQ(&b, dispatcher.GetCallableByHandle(handleB));
    const int unresolved[] = {
        -1,                     // low byte 255
        handleA | 0xFF,         // low byte 255 with A's bits
        handleA ^ 0x100,        // slot 0 with other bits
        (handleB & ~0xFF),      // B's bits in A's slot
        (handleA & ~0xFF) | 3,  // a slot never filled
        0,                      // the value of a free slot's handle
        INT32_MIN,
        INT32_MAX,
    };
    for (int handle : unresolved) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handle));
    }

    dispatcher.UnregisterCallable(handleA, false);
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handleA));
    EXPECT_EQ(&b, dispatcher.GetCallableByHandle(handleB));
}

TEST(VXRDispatcherTest, FullRegistryTakesOverLeastRecentlyUsedSlot)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    ManualClock clock(kT);
    VXRDispatcher dispatcher;

    std::vector<std::unique_ptr<TestCallable>> objects;
    std::vector<int> handles;
    for (int i = 0; i < VXRDispatcher::kSlotCount; ++i) {
        objects.emplace_back(new TestCallable);
        handles.push_back(dispatcher.RegisterCallable(objects.back().get()));
        EXPECT_EQ(i, SlotOf(handles.back()));
    }
    EXPECT_TRUE(sink.lines.empty());

    // A lookup refreshes slot 0, so slot 1 is now the least recently used.
    clock.Set(kT + 5);
    EXPECT_EQ(objects[0].get(), dispatcher.GetCallableByHandle(handles[0]));
    clock.Set(kT + 10);
    TestCallable late;
    int lateHandle = dispatcher.RegisterCallable(&late);
    EXPECT_EQ(1, SlotOf(lateHandle));
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handles[1]));
    EXPECT_EQ(&late, dispatcher.GetCallableByHandle(lateHandle));
    EXPECT_EQ(objects[0].get(), dispatcher.GetCallableByHandle(handles[0]));
    ASSERT_EQ(1u, sink.lines.size());
    EXPECT_EQ("All callable slots in-use, reusing oldest\n", sink.lines[0]);

    // Among equal last uses the lowest slot goes; below level 3 nothing is written.
    velmorDebugLevel = 2;
    TestCallable later;
    EXPECT_EQ(2, SlotOf(dispatcher.RegisterCallable(&later)));
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handles[2]));
    EXPECT_EQ(1u, sink.lines.size());
    SetDebugMonitorApp(nullptr);
}

TEST(VXRDispatcherTest, StaleHandleNeverReachesTheSlotsNextObject)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    int deletions = 0;
    TestCallable* first = new TestCallable(&deletions);
    int stale = dispatcher.RegisterCallable(first);
    dispatcher.UnregisterCallable(stale, true);
    EXPECT_EQ(1, deletions);

    // Same slot, same second: another handle.
    TestCallable second;
    int fresh = dispatcher.RegisterCallable(&second);
    EXPECT_EQ(SlotOf(stale), SlotOf(fresh));
    EXPECT_NE(stale, fresh);
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(stale));
    EXPECT_EQ(&second, dispatcher.GetCallableByHandle(fresh));

    // A call with the stale handle fails even though a default object is given.
    TestCallable defaultObject;
    CVException e = Caught([&] {
        dispatcher.HandleRequest(&defaultObject, Call("mgr.GetManagerState", IntParam("objectHandle", stale)).c_str());
    });
    EXPECT_EQ(xBadObjectHandle, e.code);
    EXPECT_EQ("Unable to find target object methodCall (mgr.GetManagerState)", Bytes(e.errorDetails));
    EXPECT_TRUE(second.calls.empty());
    EXPECT_TRUE(defaultObject.calls.empty());

    // A clock that went back does not bring an old handle back either.
    dispatcher.UnregisterCallable(&second, false);
    clock.Set(kT - 100);
    TestCallable third;
    int thirdHandle = dispatcher.RegisterCallable(&third);
    EXPECT_EQ(SlotOf(fresh), SlotOf(thirdHandle));
    EXPECT_NE(fresh, thirdHandle);
}

TEST(VXRDispatcherTest, UnregisterFreesSlotsAndDeletesWhenAsked)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    int deletions = 0;
    TestCallable* manager = new TestCallable(&deletions);

    // Registered twice: two slots, two handles, both resolve.
    int oldHandle = dispatcher.RegisterCallable(manager);
    int newHandle = dispatcher.RegisterCallable(manager);
    EXPECT_EQ(0, SlotOf(oldHandle));
    EXPECT_EQ(1, SlotOf(newHandle));
    EXPECT_EQ(manager, dispatcher.GetCallableByHandle(oldHandle));
    EXPECT_EQ(manager, dispatcher.GetCallableByHandle(newHandle));

    // By handle: just that slot. By object: the lower-numbered slot.
    dispatcher.UnregisterCallable(newHandle, false);
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(newHandle));
    EXPECT_EQ(manager, dispatcher.GetCallableByHandle(oldHandle));
    int thirdHandle = dispatcher.RegisterCallable(manager);  // slot 1 again
    dispatcher.UnregisterCallable(manager, false);
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(oldHandle));
    EXPECT_EQ(manager, dispatcher.GetCallableByHandle(thirdHandle));

    // A handle in no slot deletes nothing; an unregistered object is deleted when asked.
    dispatcher.UnregisterCallable(oldHandle, true);
    dispatcher.UnregisterCallable(-1, true);
    EXPECT_EQ(0, deletions);
    int d2 = 0;
    dispatcher.UnregisterCallable(new TestCallable(&d2), true);
    EXPECT_EQ(1, d2);
    dispatcher.UnregisterCallable(static_cast<VXRCallable*>(nullptr), true);

    // Deleting an object registered twice clears both slots: no handle reaches freed memory.
    int again = dispatcher.RegisterCallable(manager);
    dispatcher.UnregisterCallable(thirdHandle, true);
    EXPECT_EQ(1, deletions);
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(thirdHandle));
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(again));

    // A freed slot is the first free one again.
    TestCallable next;
    EXPECT_EQ(0, SlotOf(dispatcher.RegisterCallable(&next)));
}

TEST(VXRDispatcherTest, DispatchesByHandleOrToDefaultObject)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    TestCallable defaultObject(nullptr, [](VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response) {
        response->AddParam("return", call->GetIntParam("value") + 1);
    });
    TestCallable target(nullptr, [](VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response) {
        response->AddParam("return", call->GetStringParam("text").GetString());
        response->AddParam("handle", call->GetIntParam("objectHandle"));
    });
    int handle = dispatcher.RegisterCallable(&target);

    CStr answer = dispatcher.HandleRequest(&defaultObject, Call("Ping", IntParam("value", 41)).c_str());
    EXPECT_EQ("<?xml version=\"1.0\"?><methodResponse><params>"
              "<param name=\"return\"><value><int>42</int></value></param>"
              "</params></methodResponse>",
              Bytes(answer));
    EXPECT_EQ(std::vector<std::string>{"Ping"}, defaultObject.calls);

    answer = dispatcher.HandleRequest(
        &defaultObject,
        Call("mgr.Echo", IntParam("objectHandle", handle) +
                             "<param name=\"text\"><value><string>a &lt; b &amp; c</string></value></param>")
            .c_str());
    const std::string expected = "<?xml version=\"1.0\"?><methodResponse><params>"
                                 "<param name=\"return\"><value><string>a &lt; b &amp; c</string></value></param>"
                                 "<param name=\"handle\"><value><int>" +
                                 std::to_string(handle) + "</int></value></param></params></methodResponse>";
    EXPECT_EQ(expected, Bytes(answer));
    EXPECT_EQ(std::vector<std::string>{"mgr.Echo"}, target.calls);
    EXPECT_EQ(1u, defaultObject.calls.size());

    // Element names are found ignoring case; a handler that adds nothing gets an empty list.
    TestCallable quiet;
    answer = dispatcher.HandleRequest(
        &quiet, "<?xml version=\"1.0\"?><METHODCALL><MethodName>Hello</MethodName><params></params></METHODCALL>");
    EXPECT_EQ(kEmptyResponse, Bytes(answer));
    EXPECT_EQ(std::vector<std::string>{"Hello"}, quiet.calls);
}

// A default object that admits only "Open" until it has been opened.
class GatekeepingCallable : public TestCallable {
public:
    void AdmitCall(VXRDispatcher*, VXRMethodCall* call) override
    {
        admissions.push_back(call->GetMethodName().GetString());
        if (!open && call->GetMethodName() != "Open") {
            CV_THROW(xMethodCallBeforeHello, "closed");
        }
    }
    bool open = false;
    std::vector<std::string> admissions;
};

TEST(VXRDispatcherTest, TheDefaultObjectAdmitsEveryCallBeforeItsTargetIsLookedUp)
{
    VXRDispatcher dispatcher;
    GatekeepingCallable gate;
    TestCallable target;
    int handle = dispatcher.RegisterCallable(&target);

    struct Case {
        std::string text;
        bool open;
        int code;  // 0: served
        std::vector<std::string> targetCalls;
    };
    const Case cases[] = {
        {Call("mgr.Echo", IntParam("objectHandle", handle)), false, xMethodCallBeforeHello, {}},
        // An unknown handle is refused by the gate too, not told apart from a known one.
        {Call("mgr.Echo", IntParam("objectHandle", handle ^ 0x100)), false, xMethodCallBeforeHello, {}},
        {Call("GetEvents", ""), false, xMethodCallBeforeHello, {}},
        {Call("Open", ""), false, 0, {}},
        {Call("mgr.Echo", IntParam("objectHandle", handle)), true, 0, {"mgr.Echo"}},
        {Call("mgr.Echo", IntParam("objectHandle", handle ^ 0x100)), true, xBadObjectHandle, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        gate.open = c.open;
        target.calls.clear();
        gate.admissions.clear();
        CVException e = Caught([&] { dispatcher.HandleRequest(&gate, c.text.c_str()); });
        EXPECT_EQ(c.code, e.code);
        EXPECT_EQ(c.targetCalls, target.calls);
        EXPECT_EQ(1u, gate.admissions.size());
    }
    // Calls by handle with no default object are not asked about.
    EXPECT_NO_THROW(dispatcher.HandleRequest(nullptr, Call("mgr.Echo", IntParam("objectHandle", handle)).c_str()));
}

TEST(VXRDispatcherTest, MalformedRequestsFailBeforeAnyObjectIsCalled)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    TestCallable defaultObject;
    TestCallable target;
    int handle = dispatcher.RegisterCallable(&target);

    struct Case {
        std::string request;
        CVExceptionCode code;
        const char* message;  // null: the parser's error text, not empty
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName></methodCall>", xXMLParseFailed, ""},
        {"<?xml version=\"1.0\"?><methodCall><params></params></methodCall>", xXMLParseFailed, ""},
        {"<?xml version=\"1.0\"?><methodResponse><params></params></methodResponse>", xXMLParseFailed, ""},
        {"<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><Params></Params></methodCall>",
         xXMLParseFailed, "Expected params element."},
        {Call("Ping",
              "<param name=\"objectHandle\"><value><string>" + std::to_string(handle) + "</string></value></param>"),
         xXMLParseFailed, "Expected int/i4 value not found"},
        {Call("mgr.Stop", IntParam("objectHandle", handle + 1)), xBadObjectHandle,
         "Unable to find target object methodCall (mgr.Stop)"},
        {"<methodCall><methodName>Ping</methodName><params>", xXMLParseFailed, nullptr},
        {"not xml at all", xXMLParseFailed, nullptr},
        {"", xXMLParseFailed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        CVException e = Caught([&] { dispatcher.HandleRequest(&defaultObject, c.request.c_str()); });
        EXPECT_EQ(c.code, e.code);
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, Bytes(e.errorDetails));
        } else {
            EXPECT_FALSE(e.errorDetails.IsEmpty());
        }
    }
    EXPECT_TRUE(defaultObject.calls.empty());
    EXPECT_TRUE(target.calls.empty());

    // No default object and no handle: nothing to call.
    CVException e = Caught([&] { dispatcher.HandleRequest(nullptr, Call("Ping", "").c_str()); });
    EXPECT_EQ(xBadObjectHandle, e.code);
    EXPECT_EQ("Unable to find target object methodCall (Ping)", Bytes(e.errorDetails));
}

TEST(VXRDispatcherTest, HandlerFaultsAndExceptions)
{
    VXRDispatcher dispatcher;
    TestCallable faulting(nullptr, [](VXRDispatcher*, VXRMethodCall*, VXRMethodResponse* response) {
        response->AddParam("dropped", 1);
        response->SetFault(7, "bad <thing> & more");
    });
    CStr answer = dispatcher.HandleRequest(&faulting, Call("Ping", "").c_str());
    EXPECT_EQ("<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
              "<member><name>faultCode</name><value><int>7</int></value></member>"
              "<member><name>faultString</name><value><string>bad &lt;thing> &amp; more</string></value></member>"
              "</struct></value></fault></methodResponse>",
              Bytes(answer));

    TestCallable throwing(nullptr, [](VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse*) {
        CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", call->GetMethodName().GetString());
    });
    CVException e = Caught([&] { dispatcher.HandleRequest(&throwing, Call("mgr.Nope", "").c_str()); });
    EXPECT_EQ(xMethodNotFound, e.code);
    EXPECT_EQ("Method mgr.Nope not recognized.", Bytes(e.errorDetails));
}

TEST(VXRDispatcherTest, DeferredDeletionsRunAfterTheResponseIsBuilt)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    int deletions = 0;
    TestCallable defaultObject(nullptr, [](VXRDispatcher* d, VXRMethodCall* call, VXRMethodResponse* response) {
        // A handler may register objects while it runs (no lock is held).
        if (call->GetMethodName() == "ManagerRetain") {
            response->AddParam("return", d->RegisterCallable(new TestCallable));
        }
    });
    // The per-dialog object's "Delete": unregister itself, leave its deletion to the dispatcher,
    // and still answer.
    TestCallable* dialog = nullptr;
    dialog = new TestCallable(&deletions, [&](VXRDispatcher* d, VXRMethodCall* call, VXRMethodResponse* response) {
        d->UnregisterCallable(call->GetIntParam("objectHandle"), false);
        d->DeleteAfterResponse(dialog);
        d->DeleteAfterResponse(dialog);  // listed twice, deleted once
        EXPECT_EQ(0, deletions);
        response->AddParam("return", true);
    });
    int handle = dispatcher.RegisterCallable(dialog);
    CStr answer =
        dispatcher.HandleRequest(&defaultObject, Call("backupsel.Delete", IntParam("objectHandle", handle)).c_str());
    EXPECT_EQ("<?xml version=\"1.0\"?><methodResponse><params>"
              "<param name=\"return\"><value><boolean>1</boolean></value></param>"
              "</params></methodResponse>",
              Bytes(answer));
    EXPECT_EQ(1, deletions);
    EXPECT_EQ(0, dispatcher.PendingDeletionCount());
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handle));

    // A failing request leaves the list alone; the next request that succeeds empties it. An
    // object listed while still registered is cleared from its slot when it goes.
    int failedDeletions = 0;
    TestCallable* leftover = new TestCallable(&failedDeletions);
    int leftoverHandle = dispatcher.RegisterCallable(leftover);
    TestCallable failing(nullptr, [&](VXRDispatcher* d, VXRMethodCall*, VXRMethodResponse*) {
        d->DeleteAfterResponse(leftover);
        CV_THROW(xFailed, "failed");
    });
    EXPECT_EQ(xFailed, Caught([&] { dispatcher.HandleRequest(&failing, Call("Ping", "").c_str()); }).code);
    EXPECT_EQ(0, failedDeletions);
    EXPECT_EQ(1, dispatcher.PendingDeletionCount());
    answer = dispatcher.HandleRequest(&defaultObject, Call("ManagerRetain", "").c_str());
    EXPECT_EQ(1, failedDeletions);
    EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(leftoverHandle));

    // The object the handler registered is reachable with the handle it returned.
    std::string text = Bytes(answer);
    size_t open = text.find("<int>");
    ASSERT_NE(std::string::npos, open);
    int newHandle = std::stoi(text.substr(open + 5));
    VXRCallable* registered = dispatcher.GetCallableByHandle(newHandle);
    ASSERT_NE(nullptr, registered);
    dispatcher.UnregisterCallable(newHandle, true);

    // An object that is deleted outright while listed is not deleted a second time.
    int listedDeletions = 0;
    TestCallable* listed = new TestCallable(&listedDeletions);
    dispatcher.DeleteAfterResponse(listed);
    dispatcher.UnregisterCallable(listed, true);
    EXPECT_EQ(0, dispatcher.PendingDeletionCount());
    dispatcher.HandleRequest(&defaultObject, Call("Ping", "").c_str());
    EXPECT_EQ(1, listedDeletions);
}

TEST(VXRDispatcherTest, RequestReadInPiecesMatchesWholeText)
{
    ManualClock clock(kT);
    VXRDispatcher dispatcher;
    TestCallable echo(nullptr, [](VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response) {
        response->AddParam("return", call->GetStringParam("text").GetString());
    });
    int handle = dispatcher.RegisterCallable(&echo);

    // Three full pieces and a short one.
    std::string longText;
    for (int i = 0; longText.size() < 3 * 4095; ++i) {
        longText += "line " + std::to_string(i) + " <&>\n";
    }
    VXRMethodCall call("mgr.Echo");
    call.AddParam("objectHandle", handle);
    call.AddParam("text", longText.c_str());
    call.EndParams();
    std::string request = Bytes(call.GetText());
    ASSERT_GT(request.size(), 3u * 4095);

    CStr whole = dispatcher.HandleRequest(nullptr, request.c_str());
    PieceSource source{request, 4095};
    CStr pieces = dispatcher.HandleRequest(nullptr, &ReadPiece, &source);
    EXPECT_EQ(Bytes(whole), Bytes(pieces));
    EXPECT_EQ(static_cast<int>((request.size() + 4094) / 4095) + 1, source.calls);
    EXPECT_NE(std::string::npos, Bytes(pieces).find("line 0 &lt;&amp;>&#xA;line 1"));

    // Small pieces split names and references anywhere.
    PieceSource small{request, 7};
    EXPECT_EQ(Bytes(whole), Bytes(dispatcher.HandleRequest(nullptr, &ReadPiece, &small)));
}

TEST(VXRDispatcherTest, PieceReaderFailures)
{
    VXRDispatcher dispatcher;
    TestCallable defaultObject;

    PieceSource nothing{"", 4095};
    CVException e = Caught([&] { dispatcher.HandleRequest(&defaultObject, &ReadPiece, &nothing); });
    EXPECT_EQ(xXMLParseFailed, e.code);
    EXPECT_EQ(0, Bytes(e.errorDetails).find("Parse Error: "));

    PieceSource broken{"<methodCall><methodName>Ping</methodName><params></params></methodCall></x>", 20};
    e = Caught([&] { dispatcher.HandleRequest(&defaultObject, &ReadPiece, &broken); });
    EXPECT_EQ(xXMLParseFailed, e.code);
    EXPECT_EQ(0, Bytes(e.errorDetails).find("Parse Error: "));
    // The request's text stays out of the message: requests may carry passwords.
    EXPECT_EQ(std::string::npos, Bytes(e.errorDetails).find("methodName"));
    EXPECT_TRUE(defaultObject.calls.empty());

    // A reader that claims more than the buffer holds is refused before anything is parsed.
    auto overlong = [](char*, int& length, int maxLength, void*) {
        length = maxLength + 1;
        return true;
    };
    e = Caught([&] { dispatcher.HandleRequest(&defaultObject, +overlong, nullptr); });
    EXPECT_EQ(xAssertFailed, e.code);
}

TEST(VXRDispatcherTest, ControlCharacterArrivesWholeAndInPieces)
{
    VXRDispatcher dispatcher;
    TestCallable echo(nullptr, [](VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response) {
        response->AddParam("return", call->GetStringParam("text").GetString());
    });
    VXRMethodCall call("Echo");
    call.AddParam("text", "a\x01z");
    call.EndParams();
    std::string request = Bytes(call.GetText());
    ASSERT_NE(std::string::npos, request.find("a&amp;#x1;z"));

    // The whole-text parse gives the parameter its control character back, and the answer
    // escapes it again.
    CStr whole = dispatcher.HandleRequest(&echo, request.c_str());
    EXPECT_NE(std::string::npos, Bytes(whole).find("<string>a&amp;#x1;z</string>"));

    // So does the parse in pieces, also when a piece ends inside the escape.
    for (size_t size : {4095, 7, 3, 1}) {
        PieceSource source{request, size};
        CStr answer = dispatcher.HandleRequest(&echo, &ReadPiece, &source);
        EXPECT_NE(std::string::npos, Bytes(answer).find("<string>a&amp;#x1;z</string>")) << size;
    }
}

TEST(VXRDispatcherTest, TraceLinesAtLevelFive)
{
    testutil::CleanDebugSink cleanSink;
    testutil::TempDir home;
    DebugSinkSetIdentityForTesting(1000, home.Path().c_str());
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);

    VXRMethodCall call("mgr.GetManagerState");
    VXRMethodResponse plain;
    VXRMethodResponse fault;
    fault.Deserialize("<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
                      "<member><name>faultCode</name><value><int>1</int></value></member>"
                      "<member><name>faultString</name><value><string>oops</string></value></member>"
                      "</struct></value></fault></methodResponse>");

    velmorDebugLevel = 4;
    VXRDispatcher::LogMethodCall(&call);
    VXRDispatcher::LogMethodResponse(&fault);
    EXPECT_TRUE(sink.lines.empty());

    velmorDebugLevel = 5;
    VXRDispatcher::LogMethodCall(&call);
    VXRDispatcher::LogMethodResponse(&plain);
    VXRDispatcher::LogMethodResponse(&fault);
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ((std::vector<std::string>{"MethodCall: mgr.GetManagerState\n", "MethodResponse.\n",
                                        "MethodResponse: faultCode=1, faultString=oops\n"}),
              sink.lines);
}

TEST(VXRDispatcherTest, RegistryServesSeveralThreads)
{
    VXRDispatcher dispatcher;
    const int kThreads = 4;
    const int kEach = 50;  // 200 objects: the registry never fills
    std::vector<std::vector<std::unique_ptr<TestCallable>>> objects(kThreads);
    std::vector<std::vector<int>> handles(kThreads);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < kEach; ++i) {
                    objects[t].emplace_back(new TestCallable);
                    handles[t].push_back(dispatcher.RegisterCallable(objects[t].back().get()));
                }
                for (int i = 0; i < kEach; ++i) {
                    if (dispatcher.GetCallableByHandle(handles[t][i]) != objects[t][i].get()) {
                        ++mismatches[t];
                    }
                }
                for (int i = 0; i < kEach; ++i) {
                    dispatcher.UnregisterCallable(handles[t][i], false);
                    if (dispatcher.GetCallableByHandle(handles[t][i]) != nullptr) {
                        ++mismatches[t];
                    }
                }
                objects[t].clear();
                handles[t].clear();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, mismatches[t]) << "thread " << t;
    }
}

namespace {

// A callable that waits in its call until told to go on, then writes its own fields, as a real
// handler does when it finishes its work.
class WaitingCallable : public VXRCallable {
public:
    WaitingCallable(std::atomic<int>* deletions, threadtest::Gate* proceed, bool fail)
        : m_Deletions(deletions), m_Proceed(proceed), m_Fail(fail)
    {
    }
    ~WaitingCallable() override { ++*m_Deletions; }
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        if (call->GetMethodName() == "DeleteSelf") {
            dispatcher->UnregisterCallable(call->GetIntParam("objectHandle"), true);
        }
        entered = true;
        m_Proceed->Pass();
        m_Answer = "done";
        if (m_Fail) {
            CV_THROW(xFailed, "failed after being deleted");
        }
        response->AddParam("return", m_Answer.c_str());
    }

    std::atomic<bool> entered{false};

private:
    std::atomic<int>* m_Deletions;
    threadtest::Gate* m_Proceed;
    bool m_Fail;
    std::string m_Answer;
};

}  // namespace

// The monitor may close an object on one connection while a call of it runs on another: the
// object stops being reachable at once, but lives until its call has returned.
TEST(VXRDispatcherTest, AnObjectDeletedDuringItsCallLivesUntilTheCallReturns)
{
    struct Case {
        const char* name;
        const char* method;
        bool deleteFromOtherThread;
        bool byObject;  // UnregisterCallable(object, true) rather than by handle
        bool fail;
    };
    const Case cases[] = {
        {"by handle from another thread", "Work", true, false, false},
        {"by object from another thread", "Work", true, true, false},
        {"by the handler itself", "DeleteSelf", false, false, false},
        {"from another thread, the call then failing", "Work", true, false, true},
    };
    for (const Case& c : cases) {
        VXRDispatcher dispatcher;
        TestCallable defaultObject;
        std::atomic<int> deletions{0};
        threadtest::Gate proceed;
        WaitingCallable* object = new WaitingCallable(&deletions, &proceed, c.fail);
        const int handle = dispatcher.RegisterCallable(object);
        std::string answer;
        CVExceptionCode failure = static_cast<CVExceptionCode>(0);
        std::thread request([&] {
            failure = Caught([&] {
                          answer = Bytes(dispatcher.HandleRequest(
                              &defaultObject, Call(c.method, IntParam("objectHandle", handle)).c_str()));
                      }).code;
        });
        ASSERT_TRUE(threadtest::WaitUntil([&] { return object->entered.load(); })) << c.name;
        if (c.deleteFromOtherThread) {
            if (c.byObject) {
                dispatcher.UnregisterCallable(object, true);
            } else {
                dispatcher.UnregisterCallable(handle, true);
            }
        }
        EXPECT_EQ(nullptr, dispatcher.GetCallableByHandle(handle)) << c.name;
        EXPECT_EQ(0, deletions.load()) << c.name;
        proceed.Open();
        request.join();
        EXPECT_EQ(1, deletions.load()) << c.name;
        if (c.fail) {
            EXPECT_EQ(xFailed, failure) << c.name;
        } else {
            EXPECT_EQ(0, failure) << c.name;
            EXPECT_EQ("<?xml version=\"1.0\"?><methodResponse><params>"
                      "<param name=\"return\"><value><string>done</string></value></param>"
                      "</params></methodResponse>",
                      answer)
                << c.name;
        }
    }
}
