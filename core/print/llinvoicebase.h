// CllInvoiceBase: the part of a form filler that does not depend on the
// version of the invoice standard: the field map, the page loop with the
// service table and carry-over, page numbers, the slip page and the row
// protocol. The fillers of each version derive from it and fill the map.
#pragma once

#include "print/fillertext.h"
#include "print/viewprobase.h"

#include <new>

namespace rechnova::print {

class CllInvoiceBase : public CViewProBase {
public:
    CllInvoiceBase() = default;

    // Stores under the name (a name present is moved to the end with the new value), or under
    // the place's name at its place; 1 when stored, 0 when memory ran out. A field that its
    // boxes draw on one line (every field but the multi-line ones, IsMultiLineField) is stored
    // with each line break and tab as one blank: a name, street or cell never takes a second line.
    int StoreField(std::wstring_view name, const std::wstring& value);
    int StoreField(FieldMap::Place& place, const std::wstring& value) {  // row after row: inline
        try {
            if (NeedsOneLine(place.Name(), value))
                m_fieldMap.Store(place, OneLineText(value));
            else
                m_fieldMap.Store(place, value);
            return 1;
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    const FieldMap& Fields() const { return m_fieldMap; }

    // The slip page: with the mode on, the page that the page estimate gives for the table
    // tops of an ambulatory (8480) or stationary (10230) first page and 2416 on later pages.
    // The mode decides how the symbols are placed (on their canvas, beneath the page's
    // content); the page is the one where the closing section lands, not the estimate.
    void SetSlipPage(bool slipPageMode, bool ambulatory);
    int32_t SlipPage() const { return m_slipPage; }

    // The page loop (RenderDocument) and the row protocol (FetchRow).
    bool RenderDocument(IReportView* control, long userValue) override;
    bool FetchRow(bool first, int32_t rowIndex, FieldMap* fields) override;

    // ------------------------------------------------ what each version fills
    virtual int32_t CountPages(int32_t firstPageTop, int32_t continuationTop);
    virtual int ApplyPrintArguments(IReportView* control);
    virtual int FillFields();
    virtual int SetChargePrinted();
    virtual int ContinueDocument();
    virtual int BeginTable();
    virtual int FetchServiceRow(int32_t rowIndex);

protected:
    int32_t m_pageNumberOffset = 0;
    FieldMap m_fieldMap;
    bool m_slipPageMode = false;
    int32_t m_slipPage = 1;

private:
    void FillSection(IReportView* control, int32_t section, std::vector<std::wstring>* pageNames);
    // Every field that an object of the form names and the fillers left out is stored empty, so
    // that no page shows a placeholder ("$PAGE" and image objects excepted).
    void StoreMissingFieldsEmpty(IReportView* control);
    void StoreMissingFieldsEmpty(const std::wstring& text);
    // The logo slot scaled down, its proportions kept, to fit the box of the form's LOGO object
    // of the current section; placed at the box's corner.
    void FitLogoIntoItsBox(IReportView* control);
    // The VAT block of the section takes the lines its rates need: it grows upwards by what its
    // column blocks lack. With pushAbove, what stands above it in the section moves up with it
    // (the closing section: the caller raises its limit by the growth, so that the service rows
    // give way), up to the ceiling (where the rows of a page begin); else it grows into the free
    // space above it. Where the room is not enough its lines are set smaller until all fit, and
    // where even 1 pt is too large the session log says that the page lacks rate lines. The
    // growth in twips; 0 leaves the section untouched.
    int32_t GrowVatBlock(IReportView* control, int32_t section, bool pushAbove, int32_t ceiling);
    // The height of the object's text, its placeholders expanded, in its own attributes (font
    // size by fontSize where above 0); 0 for a text of nothing but blanks.
    int32_t InkHeight(IReportView* control, const ObjectRecord& object, int fontSize = 0);
};

}  // namespace rechnova::print
