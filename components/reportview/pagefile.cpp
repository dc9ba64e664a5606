// Page files: a page display list kept on disk between a job that builds a
// page and the step that gathers pages of several jobs into one PDF. Images
// are kept by path and read again.
#include "reportengine.h"

#include <fstream>
#include <sstream>

namespace rechnova::reportview {

namespace {

constexpr const char* kMagic = "RECHNOVA-PAGE 1";

void PutText(std::ostream& out, const std::string& text) { out << text.size() << ' ' << text << '\n'; }

bool GetText(std::istream& in, std::string* text) {
    size_t length = 0;
    if (!(in >> length) || in.get() != ' ' || length > (64u << 20)) return false;
    text->resize(length);
    return bool(in.read(text->data(), std::streamsize(length))) && in.get() == '\n';
}

}  // namespace

bool WritePageFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                   std::string* error) {
    std::ostringstream out;
    out << kMagic << '\n' << pageWidth << ' ' << pageHeight << ' ' << page.ops.size() << '\n';
    for (const DrawOp& op : page.ops) {
        const DrawStyle& s = op.style;
        out << int(op.kind) << ' ' << op.x << ' ' << op.y << ' ' << op.w << ' ' << op.h << ' ' << op.wrap << ' '
            << op.clip << ' ' << s.borderStyle << ' ' << s.align << ' ' << s.marginHorz << ' ' << s.marginVert << ' '
            << s.rotation << ' ' << s.borderColor << ' ' << s.backColor << ' ' << s.penStyle << ' ' << s.penWidth
            << ' ' << s.foreColor << ' ' << s.fontNumber << ' ' << s.fontSize << ' ' << s.bold << ' ' << s.italic
            << ' ' << s.underline << ' ' << s.strikeout << ' ' << s.lineSpacing << ' ' << s.textAngle << '\n';
        PutText(out, op.text);
        PutText(out, op.family);
        PutText(out, s.fontName);
        PutText(out, s.tableSep);
        PutText(out, op.picture ? op.picture->Path() : std::string());
    }
    OutputFile file_;
    if (!file_.Open(file, error)) return false;
    std::string bytes = out.str();
    if (fwrite(bytes.data(), 1, bytes.size(), file_.Stream()) != bytes.size()) {
        *error = "cannot write " + file;
        return false;
    }
    return file_.Commit(error);
}

bool ReadPageFile(const std::string& file, Page* page, int32_t* pageWidth, int32_t* pageHeight, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    if (!in || !std::getline(in, magic) || magic != kMagic) return *error = file + " is no page file", false;
    size_t count = 0;
    if (!(in >> *pageWidth >> *pageHeight >> count) || *pageWidth <= 0 || *pageHeight <= 0)
        return *error = file + ": bad page size", false;
    page->ops.clear();
    for (size_t i = 0; i < count; ++i) {
        DrawOp op;
        DrawStyle& s = op.style;
        int kind = 0;
        std::string path;
        in >> kind >> op.x >> op.y >> op.w >> op.h >> op.wrap >> op.clip >> s.borderStyle >> s.align >> s.marginHorz >>
            s.marginVert >> s.rotation >> s.borderColor >> s.backColor >> s.penStyle >> s.penWidth >> s.foreColor >>
            s.fontNumber >> s.fontSize >> s.bold >> s.italic >> s.underline >> s.strikeout >> s.lineSpacing >>
            s.textAngle;
        if (!in || in.get() != '\n' || kind < 0 || kind > int(DrawOp::Kind::Image) || !GetText(in, &op.text) ||
            !GetText(in, &op.family) || !GetText(in, &s.fontName) || !GetText(in, &s.tableSep) || !GetText(in, &path))
            return *error = file + ": damaged page record " + std::to_string(i + 1), false;
        op.kind = DrawOp::Kind(kind);
        if (op.kind == DrawOp::Kind::Image && !(op.picture = LoadPicture(path, error))) return false;
        page->ops.push_back(std::move(op));
    }
    return true;
}

}  // namespace rechnova::reportview
