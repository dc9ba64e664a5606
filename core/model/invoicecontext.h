// InvoiceContext: what the XML writers and readers need of their caller
// beside the Invoice itself. The manager builds one for each GetXML and
// LoadXML (objects/rechnova_getxml.cpp, objects/rechnova_loadxml.cpp) and
// hands it down; nothing below the COM objects ever sees the manager or the
// request object.
//
// Errors go to the error sink: `common` records them (RaiseError,
// SetAbortCode) under `errorKey`, the key of the COM object whose
// GetAbortInfo reports them (the manager). The callbacks reach back into the
// request for the two things that need its validator components: a changed
// data language reopens them, and the tariff classification asks the
// validator of the other tariffs. Every callback may be empty: the reader
// then keeps the value without telling anyone (tests, benchmarks).
#pragma once

#include "model/invoice.h"

#include <atomic>
#include <cstdint>
#include <functional>

#include <rechnova/Rechnova450.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

class CInvoiceBase;

struct InvoiceContext {
    // ---- error sink
    CInvoiceBase* common = nullptr;  // not owned; the writers and readers need one
    const void* errorKey = nullptr;  // key of the abort information (the manager)

    // ---- working folder and temporary names
    // The working folder, ending with '/'; empty when none could be made.
    std::function<std::string()> workingDir;
    // A new, empty temporary file in the working folder with that suffix;
    // empty without a working folder.
    std::function<std::string(const std::string& suffix)> tmpFilename;

    // ---- generation
    LONG lGenerationAttributes = 0;  // the attributes of the GetXML or Print run
    ModusType eModus = enProduction; // the root's "modus"
    LONG lTargetVersion = 450;       // 450, 440 or 430

    // ---- loading: what a reader hands back up
    // The invoice is about to be filled from a file: clears it the way the
    // request's Reset does (staged files, validator sessions). Without it the
    // reader assigns a cleared Invoice and keeps the data language.
    std::function<void()> resetInvoice;
    // The mode that the loaded file's root names.
    std::function<void(ModusType)> setModus;
    // The data language the loaded file names; answers 0 or the status of the
    // validators reopened with it. Without it the field is set directly.
    std::function<LONG(LanguageType)> setDataLanguage;
    // The tariff type upper-cased and cut to three characters (in place); its
    // numeric code is answered, its list and checker code written out.
    std::function<LONG(YesNoType eIgnoreValidate, CBstr& tariffType, LONG* plListCode, LONG* plCheckerCode)>
        classifyTariffType;
    // The most bytes that the attribute values of a loaded file may hold
    // together once the entities of its document type are expanded (the
    // setting maxXmlTextMB).
    uint64_t maxXmlTextBytes = uint64_t{64} << 20;

    // ---- freeing
    // Takes what a writer no longer needs (its document tree) as a job that
    // frees it a part at a time while its stop flag is false (true when all is
    // freed), to run off the caller's time; without the callback the job runs
    // at once.
    using FreeJob = std::function<bool(const std::atomic<bool>& stop)>;
    std::function<void(FreeJob)> discard;

    // Hands the job to `discard`, or runs it.
    void Discard(FreeJob job) const {
        if (discard) {
            discard(std::move(job));
            return;
        }
        const std::atomic<bool> never{false};
        job(never);
    }
    // The working folder, or empty without the callback.
    std::string WorkingDir() const { return workingDir ? workingDir() : std::string(); }
    // A temporary name, or empty without the callback.
    std::string TmpFilename(const std::string& suffix) const {
        return tmpFilename ? tmpFilename(suffix) : std::string();
    }
};
