// ReplacedInvoice: the large parts of an invoice that a load replaces or a
// manager's release gives up (its service lists, the reader's tree), moved out
// so that the module's freeing thread frees them a part at a time.
#pragma once

#include "model/invoice.h"
#include "objects/backgroundfree.h"
#include "xml/xmlbase.h"

#include <atomic>
#include <memory>
#include <utility>

namespace rechnova::core {

struct ReplacedInvoice {
    std::unique_ptr<rechnova::xml::XmlDocument> document;
    RecordList<ServiceRecord> serviceLists[kServiceListCount];
    RecordList<ServiceExRecord> serviceExList;
};

// Moves the service lists out of the invoice, leaving them empty.
inline void TakeServiceLists(Invoice& invoice, ReplacedInvoice& replaced) {
    for (int i = 0; i < kServiceListCount; ++i) std::swap(replaced.serviceLists[i], invoice.serviceLists[i]);
    std::swap(replaced.serviceExList, invoice.serviceExList);
}

// Empties the list from its end, a batch of records at a time, while `stop`
// is false; true when it is empty.
template <class List>
bool EmptyInParts(List& list, const std::atomic<bool>& stop) {
    constexpr LONG kBatch = 256;
    while (!list.IsEmpty()) {
        if (stop.load(std::memory_order_relaxed)) return false;
        for (LONG i = 0; i < kBatch && !list.IsEmpty(); ++i) list.RemoveAt(list.GetSize() - 1);
    }
    list.RemoveAll();
    return true;
}

// The job that frees the services a batch at a time, then the tree in parts.
inline FreeJob FreeInParts(ReplacedInvoice replaced) {
    auto held = std::make_shared<ReplacedInvoice>(std::move(replaced));
    return [held](const std::atomic<bool>& stop) {
        for (auto& list : held->serviceLists) {
            if (!EmptyInParts(list, stop)) return false;
        }
        if (!EmptyInParts(held->serviceExList, stop)) return false;
        if (held->document && !held->document->FreeTreeInParts(stop)) return false;
        held->document.reset();
        return true;
    };
}

}  // namespace rechnova::core
