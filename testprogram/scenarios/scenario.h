// Sample invoices (scenarios) of every core version, and the table through
// which the runner finds them by version and test number.
//
// A scenario is built for one run with the host and one manager, runs once
// and is destroyed:
//
//   const ScenarioEntry* entry = FindScenario(450, 3);
//   std::unique_ptr<CScenario> s = entry->create(host, manager, inProcess);
//   LONG result = s->Run(runValue);       // 0: the invoice is in the manager's request
//
// The manager is the manager interface pointer of the chosen backend, as the
// core choice obtained it (QueryInterface for that backend's manager IID):
// for 4.50 an IRechnova, in process, or the out-of-process server's manager,
// whose interfaces have the same methods in the same slots under identifiers
// of their own, so a scenario calls both through the same declarations. The
// scenario takes its own reference; a null manager is allowed (its calls then
// raise com_error E_POINTER, which the scenario's guards report).
//
// Adding the scenarios of a version: a function that returns its entries
// (declared below, defined beside the classes), listed once in
// AllScenarios() (allscenarios.cpp).
//
// Calling convention of every scenario (ScenarioCalls below): a failing
// HRESULT or a null object raises com_error; a status other than VARIANT_TRUE
// shows the same object's GetAbortInfo text through the host and the
// scenario goes on with its next call.
#pragma once

#include "scenarios/scenariohost.h"

#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/comutil.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rechnova::testprog {

class CScenario {
public:
    virtual ~CScenario() = default;
    // Builds the sample invoice in the manager's request. 0 on success, any
    // other value on failure. The run value is 0 from the preview and print
    // runs, 1 from the XML runs; the 4.10 scenarios ignore it.
    virtual LONG Run(LONG runValue) = 0;
};

using ScenarioFactory = std::unique_ptr<CScenario> (*)(ScenarioHost& host, IUnknown* manager, bool inProcess);

struct ScenarioEntry {
    int32_t version;      // 450, 440, 430, 410
    int32_t number;       // test number, 1...
    const wchar_t* title; // entry of the test-data list, e.g. "G450: Test 03 - Hospital QR"
    ScenarioFactory create;
};

// The scenarios of each version, in test-number order.
std::vector<ScenarioEntry> Scenarios450();
std::vector<ScenarioEntry> Scenarios440();
std::vector<ScenarioEntry> Scenarios430();
std::vector<ScenarioEntry> Scenarios410();

// Every scenario of every version that the program holds.
const std::vector<ScenarioEntry>& AllScenarios();
// The scenario of that version and number; null when there is none.
const ScenarioEntry* FindScenario(int32_t version, int32_t number);
// The titles of a version's scenarios in number order.
std::vector<std::wstring> ScenarioTitles(int32_t version);

// A factory for a scenario class with the constructor (host, manager, inProcess).
template <class T>
std::unique_ptr<CScenario> MakeScenario(ScenarioHost& host, IUnknown* manager, bool inProcess) {
    return std::make_unique<T>(host, manager, inProcess);
}

// Dates of the scenarios of every version (OLE dates, local time).
// The current local date and time, to the second; a test may freeze it.
DATE ScenarioNow();
// Freezes ScenarioNow at `now` (a test's fixed clock); 0 lets the clock run again.
void SetScenarioNow(DATE now);
// A fixed local date and time; 0 for an invalid one.
DATE ScenarioDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The date taken as local time in seconds since 1970-01-01 00:00 UTC; 0 when
// it has no calendar form, -1 when the time does not fit a 32-bit time stamp
// (before 1970, after 2038-01-19).
LONG DateToTimestamp(DATE date);

// The calling convention shared by the scenarios of every version.
class ScenarioCalls {
public:
    explicit ScenarioCalls(ScenarioHost& host) : m_host(host) {}

    // The object, or com_error E_POINTER when it is null.
    template <class T>
    static T* Need(T* object) {
        if (!object) throw com_error(E_POINTER);
        return object;
    }

    // Calls a method whose last parameter is the VARIANT_BOOL status:
    // com_error on a failing HRESULT; a status other than VARIANT_TRUE shows
    // the object's abort text. Returns the status.
    template <class T, class... P, class... A>
    VARIANT_BOOL Call(T* object, HRESULT (T::*method)(P...), A&&... args) {
        VARIANT_BOOL status = VARIANT_FALSE;
        com_check((Need(object)->*method)(std::forward<A>(args)..., &status));
        if (status != VARIANT_TRUE) ShowAbortInfo(object);
        return status;
    }

    // Shows the object's GetAbortInfo text (its status is not looked at).
    template <class T>
    void ShowAbortInfo(T* object) {
        BSTR text = nullptr;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        HRESULT hr = Need(object)->GetAbortInfo(&text, &ignored);
        std::wstring message = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
        SysFreeString(text);
        com_check(hr);
        m_host.ShowMessage(message);
    }

    ScenarioHost& Host() const { return m_host; }

private:
    ScenarioHost& m_host;
};

// A BSTR made from a literal for one call and freed afterwards; a null text
// stays null.
class CallText {
public:
    explicit CallText(const wchar_t* text) : m_b(text ? SysAllocString(text) : nullptr) {
        if (text && !m_b) throw com_error(E_OUTOFMEMORY);
    }
    explicit CallText(const std::wstring& text)
        : m_b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!m_b) throw com_error(E_OUTOFMEMORY);
    }
    CallText(const CallText&) = delete;
    CallText& operator=(const CallText&) = delete;
    ~CallText() { SysFreeString(m_b); }
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

}  // namespace rechnova::testprog
