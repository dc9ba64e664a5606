#!/usr/bin/env python3
"""Tests of idlc: reports on malformed input, and the second publication of a
library under other identifiers.

When RECHNOVA_CXX (a C++ compiler) and RECHNOVA_PLATFORM_INCLUDE (the folder of
<rechnova/com.h>) are set, the generated headers are also compiled.
"""

import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

IDLC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "idlc.py")

# A small library with every construct of the supported subset.
GOOD = textwrap.dedent("""\
    import "oaidl.idl";
    [uuid(11111111-2222-3333-4444-555555555555), version(2.3), helpstring("Test 2.3 Type Library")]
    library TESTLib
    {
        importlib("stdole2.tlb");
        typedef [helpstring("Colours")] enum { enRed = 1, enBlue = 4, enGreen = 2 } ColourType;
        interface IItem;
        [object, uuid(AAAAAAAA-0000-0000-0000-000000000001), dual, nonextensible,
         helpstring("IBox Interface"), pointer_default(unique)]
        interface IBox : IDispatch
        {
            [id(1), helpstring("method Put")]
            HRESULT Put([in] BSTR bstrName, [in] long lCount, [in] ColourType eColour, [in] IItem* pIItem,
                        [in, out] long* plStamp, [out] IItem** ppIItem, [out, retval] VARIANT_BOOL* pbStatus);
            [propget, id(2)] HRESULT Size([out, retval] double* pVal);
            [propput, id(2)] HRESULT Size([in] double newVal);
        };
        [object, uuid(AAAAAAAA-0000-0000-0000-000000000002), dual, helpstring("IItem Interface")]
        interface IItem : IDispatch
        {
            [id(1)] HRESULT When([out] DATE* pdWhen, [out, retval] VARIANT_BOOL* pbStatus);
        };
        [uuid(BBBBBBBB-0000-0000-0000-000000000001), helpstring("Box Class")]
        coclass Box { [default] interface IBox; interface IItem; };
        [uuid(BBBBBBBB-0000-0000-0000-000000000002), helpstring("Item Class"), noncreatable]
        coclass Item { [default] interface IItem; };
    };
""")

SECOND_SET = textwrap.dedent("""\
    # the copy's own identifiers
    TESTLib {CCCCCCCC-0000-0000-0000-000000000000}
    IBox    CCCCCCCC-0000-0000-0000-000000000001
    IItem   {cccccccc-0000-0000-0000-000000000002}
    Box     {CCCCCCCC-0000-0000-0000-000000000003}
    Item    {CCCCCCCC-0000-0000-0000-000000000004}
""")


def replace_once(text, old, new):
    assert text.count(old) == 1, old
    return text.replace(old, new)


class IdlcCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_idlc(self, idl_text, *options, name="test.idl"):
        idl = self.write(name, idl_text)
        header = os.path.join(self.dir, "out", "rechnova", "T.h")
        typeinfo = os.path.join(self.dir, "out", "rechnova", "T_typeinfo.h")
        invoker = os.path.join(self.dir, "out", "rechnova", "T_invoker.h")
        decl = os.path.join(self.dir, "out", "rechnova", "T_decl.h")
        proc = subprocess.run([sys.executable, IDLC, "--header", header, "--typeinfo", typeinfo, "--invoker", invoker,
                               "--declmacro", decl, *options, idl], capture_output=True, text=True)
        return proc, idl, header, typeinfo

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()


class MalformedInput(IdlcCase):
    # (what is wrong, the edited source, the line reported, words of the message)
    CASES = [
        ("unterminated string", lambda s: replace_once(s, '"Colours")', '"Colours)'), 6, "unterminated string"),
        ("missing semicolon", lambda s: replace_once(s, "VARIANT_BOOL* pbStatus);\n        [propget",
                                                     "VARIANT_BOOL* pbStatus)\n        [propget"), 15, "';'"),
        ("unknown type", lambda s: replace_once(s, "[in] long lCount", "[in] short lCount"), 13, "unknown type 'short'"),
        ("unknown attribute", lambda s: replace_once(s, "[id(1)] HRESULT When", "[id(1), hidden] HRESULT When"), 21,
         "'hidden'"),
        ("duplicate id", lambda s: replace_once(s, "[propget, id(2)]", "[propget, id(1)]"), 15, "id(1)"),
        ("get and put with different ids", lambda s: replace_once(s, "[propput, id(2)]", "[propput, id(3)]"), 16,
         "share one id"),
        ("out parameter by value", lambda s: replace_once(s, "[out] DATE* pdWhen", "[out] DATE pdWhen"), 21,
         "must be a DATE*"),
        ("in parameter by pointer", lambda s: replace_once(s, "[in] BSTR bstrName", "[in] BSTR* bstrName"), 13,
         "must be a BSTR"),
        ("retval not last", lambda s: replace_once(s, "[out] DATE* pdWhen", "[out, retval] DATE* pdWhen"), 21,
         "last parameter"),
        ("propget without retval", lambda s: replace_once(s, "[out, retval] double* pVal", "[out] double* pVal"), 15,
         "[out,retval]"),
        ("base other than IDispatch", lambda s: replace_once(s, "IItem : IDispatch", "IItem : IUnknown"), 19,
         "IDispatch"),
        ("coclass with an unknown interface", lambda s: replace_once(s, "interface IItem; };\n    [uuid(BBBB",
                                                                     "interface IThing; };\n    [uuid(BBBB"), 24,
         "unknown interface 'IThing'"),
        ("enumerator beyond 32 bits", lambda s: replace_once(s, "enBlue = 4", "enBlue = 0x100000000"), 6,
         "32 bits"),
        ("malformed uuid", lambda s: replace_once(s, "uuid(AAAAAAAA-0000-0000-0000-000000000002)",
                                                  "uuid(AAAAAAAA-0000-0000-000000000002)"), 18, "malformed uuid"),
        ("uuid used twice", lambda s: replace_once(s, "BBBBBBBB-0000-0000-0000-000000000002",
                                                   "BBBBBBBB-0000-0000-0000-000000000001"), 26, "already used"),
        ("method without id", lambda s: replace_once(s, "[id(1)] HRESULT When", "HRESULT When"), 21, "no id"),
        ("forward declaration never defined", lambda s: replace_once(s, "interface IItem;\n    [object",
                                                                        "interface IThing;\n    [object"), 7,
         "never defined"),
        ("enumerator declared twice", lambda s: replace_once(s, "enGreen = 2", "enRed = 2"), 6, "'enRed'"),
        ("preprocessor line", lambda s: "#include <x.idl>\n" + s, 1, "preprocessor"),
        ("no library", lambda s: s[:s.index("[uuid(1111")], 2, "no library"),
    ]

    def test_each_fault_is_reported_with_file_and_line(self):
        for what, edit, line, words in self.CASES:
            with self.subTest(what):
                proc, idl, header, typeinfo = self.run_idlc(edit(GOOD))
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(f"{idl}:{line}: error: ", proc.stderr)
                self.assertIn(words, proc.stderr)
                self.assertFalse(os.path.exists(header))
                self.assertFalse(os.path.exists(typeinfo))

    def test_the_good_input_compiles(self):
        proc, _, header, typeinfo = self.run_idlc(GOOD)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        text = self.read(header)
        self.assertIn("typedef enum ColourType : LONG {", text)
        self.assertIn("struct IBox : public IDispatch {", text)
        self.assertIn("virtual HRESULT STDMETHODCALLTYPE put_Size(", text)
        self.assertIn("inline constexpr CLSID CLSID_Box = "
                      "{0xBBBBBBBB, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};", text)
        info = self.read(typeinfo)
        self.assertIn('{"plStamp", "long*", BaseType::Long, "long", 1, Direction::InOut}', info)
        self.assertIn('{"Item", {0xBBBBBBBB', info)
        self.assertRegex(info, r'\{"Item", [^\n]*"Item Class", "IItem", false\}')
        out = os.path.dirname(header)
        invoker = self.read(os.path.join(out, "T_invoker.h"))
        self.assertIn("struct InterfaceTraits<IBox> {", invoker)
        self.assertIn("Value<BaseType::Interface, IItem*, &IID_IItem> a3;", invoker)
        self.assertIn("hr = p->Put(a0.value, a1.value, a2.value, a3.value, &a4.value, &a5.value, &a6.value);", invoker)
        decl = self.read(os.path.join(out, "T_decl.h"))
        self.assertIn("#define RECHNOVA_DECLARE_IItem \\\n"
                      "    HRESULT STDMETHODCALLTYPE When(DATE* pdWhen, VARIANT_BOOL* pbStatus) override;\n", decl)

    def test_recorder_bases_hand_every_call_to_record(self):
        # In and out parameters have no recorded form: refused with the place.
        proc, idl, header, _ = self.run_idlc(GOOD, "--recorder", os.path.join(self.dir, "out", "rechnova", "T_rec.h"))
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"{idl}:14: error: --recorder: the [in, out] parameter 'plStamp'", proc.stderr)
        self.assertFalse(os.path.exists(header))
        plain = replace_once(GOOD, "[in, out] long* plStamp", "[in] long lStamp")
        plain = plain.replace("[in] BSTR bstrName", "[in] BSTR bstrPassword")
        recorder = os.path.join(self.dir, "out", "rechnova", "T_rec.h")
        proc, _, _, _ = self.run_idlc(plain, "--recorder", recorder)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        text = self.read(recorder)
        self.assertIn("class IItemRecorder : public ::rechnova::IDispatchImpl<::IItem> {", text)
        self.assertIn("const RecordedOut out[] = {RecordedOut::Double(pdWhen), RecordedOut::Status(pbStatus)};", text)
        self.assertIn('return Record(RecordedCall{L"IItem", L"When", {}, out});', text)
        self.assertIn('ReplayValue::Text(L"####")', text)

    def test_the_invoker_needs_the_headers_it_includes(self):
        idl = self.write("test.idl", GOOD)
        proc = subprocess.run([sys.executable, IDLC, "--invoker", os.path.join(self.dir, "inv.h"), idl],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("--invoker needs --header", proc.stderr)


class SlotCaller(IdlcCase):
    """The slot callers take every value, [out] ones too, from the caller and hand every [out] value back."""

    def make(self):
        slotcall = os.path.join(self.dir, "out", "rechnova", "T_slotcall.h")
        proc, _, _, _ = self.run_idlc(GOOD, "--slotcaller", slotcall)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return self.read(slotcall)

    def test_every_value_comes_from_the_caller_and_every_out_value_goes_back(self):
        text = self.make()
        self.assertIn("HRESULT Call(::IBox* p, size_t slot, [[maybe_unused]] Values& values) {", text)
        self.assertIn("        ::IItem* a5 = values.template Get<::IItem*>(5);\n"
                      "        VARIANT_BOOL a6 = values.template Get<VARIANT_BOOL>(6);\n"
                      "        const HRESULT hr = p->Put(a0, a1, a2, a3, &a4, &a5, &a6);\n"
                      "        values.Put(4, a4);\n"
                      "        values.Put(5, a5);\n"
                      "        values.Put(6, a6);\n"
                      "        return hr;\n", text)
        self.assertIn("        ::ColourType a2 = values.template Get<::ColourType>(2);\n", text)
        self.assertNotIn("values.Put(3,", text)  # an [in] value is not handed back
        idl = self.write("test.idl", GOOD)
        proc = subprocess.run([sys.executable, IDLC, "--slotcaller", os.path.join(self.dir, "s.h"), idl],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("--slotcaller needs --header", proc.stderr)

    @unittest.skipUnless(os.environ.get("RECHNOVA_CXX") and os.environ.get("RECHNOVA_PLATFORM_INCLUDE"),
                         "no C++ compiler given")
    def test_a_called_member_sees_the_values_given_and_its_out_values_come_back(self):
        self.make()
        source = self.write("call.cpp", textwrap.dedent("""\
            #include <rechnova/com.h>
            #include <rechnova/T.h>
            #include <rechnova/T_slotcall.h>
            #include <cstdio>
            #include <string>
            #include <type_traits>
            // A box whose members write down what they were given and answer values of their own.
            struct CBox : IBox {
                HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
                ULONG AddRef() override { return 1; }
                ULONG Release() override { return 1; }
                HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
                HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
                HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
                HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
                    return E_NOTIMPL;
                }
                HRESULT Put(BSTR name, LONG count, ColourType colour, IItem* item, LONG* stamp, IItem** made,
                            VARIANT_BOOL* status) override {
                    seen = std::string(name == text ? "text" : "?") + " " + std::to_string(count) + " " +
                           std::to_string(colour) + " " + (item == given ? "given" : "?") + " " +
                           std::to_string(*stamp) + " " + (*made == given ? "given" : "?") + " " + std::to_string(*status);
                    *stamp += 1;
                    *made = nullptr;
                    *status = VARIANT_TRUE;
                    return S_FALSE;
                }
                HRESULT get_Size(double* size) override { *size = 8.5; return S_OK; }
                HRESULT put_Size(double size) override { seen = std::to_string(size); return S_OK; }
                BSTR text = nullptr;
                IItem* given = nullptr;
                std::string seen;
            };
            // Values by type: [in] and pre-set [out] values alike; what comes back is written down.
            struct Values {
                BSTR text;
                IItem* given;
                std::string back;
                template <class T>
                T Get(size_t index) {
                    if constexpr (std::is_same_v<T, BSTR>) return text;
                    else if constexpr (std::is_same_v<T, LONG>) return index == 1 ? 7 : 41;
                    else if constexpr (std::is_same_v<T, ColourType>) return enGreen;
                    else if constexpr (std::is_same_v<T, IItem*>) return given;
                    else if constexpr (std::is_same_v<T, VARIANT_BOOL>) return 5;
                    else return 1.5;
                }
                template <class T>
                void Put(size_t index, T value) {
                    back += " " + std::to_string(index) + "=";
                    if constexpr (std::is_pointer_v<T>) back += value ? "?" : "null";
                    else back += std::to_string(value);
                }
            };
            int main() {
                CBox box;
                OLECHAR name[] = L"name";
                IItem* item = reinterpret_cast<IItem*>(&box);  // only compared
                box.text = name;
                box.given = item;
                Values values{name, item, ""};
                const HRESULT put = rechnova::slotcall::TESTLib::Call(static_cast<IBox*>(&box), 0, values);
                std::printf("%d|%s|%s\\n", int(put), box.seen.c_str(), values.back.c_str());
                values.back.clear();
                const HRESULT size = rechnova::slotcall::TESTLib::Call(static_cast<IBox*>(&box), 1, values);
                std::printf("%d|%s\\n", int(size), values.back.c_str());
                rechnova::slotcall::TESTLib::Call(static_cast<IBox*>(&box), 2, values);
                std::printf("%s|%d\\n", box.seen.c_str(),
                            rechnova::slotcall::TESTLib::Call(static_cast<IBox*>(&box), 3, values) == DISP_E_BADINDEX);
            }
        """))
        program = os.path.join(self.dir, "call")
        proc = subprocess.run([os.environ["RECHNOVA_CXX"], "-std=c++20", "-Wall", "-Wextra", "-Werror",
                               "-I", os.environ["RECHNOVA_PLATFORM_INCLUDE"], "-I", os.path.join(self.dir, "out"),
                               source, "-o", program], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        run = subprocess.run([program], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "1|text 7 2 given 41 given 5| 4=42 5=null 6=-1",  # the pre-set [out] values reached the member
            "0| 0=8.500000",
            "1.500000|1",
        ])


class SecondIdentifierSet(IdlcCase):
    def test_renamed_library_with_its_own_guids(self):
        guids = self.write("second.guids", SECOND_SET)
        proc, _, header, typeinfo = self.run_idlc(
            GOOD, "--library-name", "COPYLib", "--library-helpstring", "copy 2.3 Type Library",
            "--guids", guids, "--namespace", "copy")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        text, info = self.read(header), self.read(typeinfo)
        self.assertIn("namespace copy {", text)
        self.assertIn("inline constexpr GUID LIBID_COPYLib = {0xCCCCCCCC,", text)
        self.assertIn("inline constexpr IID IID_IItem = {0xCCCCCCCC, 0x0000, 0x0000, "
                      "{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};", text)
        self.assertNotIn("AAAAAAAA", text + info)
        self.assertNotIn("BBBBBBBB", text + info)
        self.assertNotIn("TESTLib", text + info)
        self.assertIn("namespace rechnova::typeinfo::COPYLib {", info)
        self.assertIn('"copy 2.3 Type Library"', info)
        # Members, DISPIDs and parameters are those of the original.
        self.assertIn('{2, "Size", SlotKind::PropPut, "", std::span<const Param>(IBox_put_Size)}', info)

    def test_an_incomplete_or_wrong_set_is_refused(self):
        cases = [
            ("a missing element", SECOND_SET.replace("Item    {CCCCCCCC-0000-0000-0000-000000000004}\n", ""),
             "no GUID for 'Item'"),
            ("an unknown name", SECOND_SET + "IThing {CCCCCCCC-0000-0000-0000-000000000009}\n", "'IThing'"),
            ("a name given twice", SECOND_SET + "Box {CCCCCCCC-0000-0000-0000-000000000009}\n", "given twice"),
            ("a GUID given twice", SECOND_SET.replace("000000000004", "000000000003"), "already given"),
            ("the original GUID", SECOND_SET.replace("CCCCCCCC-0000-0000-0000-000000000004",
                                                     "BBBBBBBB-0000-0000-0000-000000000002"), "the one of"),
            ("a malformed line", SECOND_SET + "Box\n", "expected '<name> <guid>'"),
        ]
        for what, text, words in cases:
            with self.subTest(what):
                guids = self.write("second.guids", text)
                proc, _, header, _ = self.run_idlc(GOOD, "--guids", guids)
                self.assertEqual(proc.returncode, 1)
                self.assertRegex(proc.stderr, re.escape(guids) + r":\d+: error: ")
                self.assertIn(words, proc.stderr)
                self.assertFalse(os.path.exists(header))

    @unittest.skipUnless(os.environ.get("RECHNOVA_CXX") and os.environ.get("RECHNOVA_PLATFORM_INCLUDE"),
                         "no C++ compiler given")
    def test_both_publications_compile_in_one_program(self):
        first, _, h1, t1 = self.run_idlc(GOOD)
        self.assertEqual(first.returncode, 0, first.stderr)
        out1 = os.path.join(self.dir, "first")
        os.rename(os.path.join(self.dir, "out"), out1)
        guids = self.write("second.guids", SECOND_SET)
        second, _, h2, t2 = self.run_idlc(GOOD, "--library-name", "COPYLib", "--guids", guids, "--namespace", "copy")
        self.assertEqual(second.returncode, 0, second.stderr)
        source = self.write("both.cpp", textwrap.dedent("""\
            #include <rechnova/com.h>
            #include "first/rechnova/T.h"
            #include "first/rechnova/T_typeinfo.h"
            #include "out/rechnova/T.h"
            #include "out/rechnova/T_typeinfo.h"
            #include "first/rechnova/T_decl.h"
            #include "out/rechnova/T_decl.h"
            #include <type_traits>
            // The invoker of the first publication, and a class declared by its macro.
            #include <rechnova/dispinvoke.h>
            #include "first/rechnova/T_invoker.h"
            struct CItem : rechnova::dispatch::IDispatchInvokeImpl<IItem> {
                HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
                ULONG AddRef() override { return 1; }
                ULONG Release() override { return 1; }
                RECHNOVA_DECLARE_IItem
            };
            HRESULT CItem::When(DATE* pdWhen, VARIANT_BOOL* pbStatus) { *pdWhen = 1; *pbStatus = -1; return S_OK; }
            static_assert(rechnova::dispatch::InterfaceTraits<IBox>::Info().name == "IBox");
            struct CCopyItem : copy::IItem { RECHNOVA_DECLARE_copy_IItem };
            namespace first = rechnova::typeinfo::TESTLib;
            namespace second = rechnova::typeinfo::COPYLib;
            static_assert(!std::is_same_v<IBox, copy::IBox>);
            static_assert(std::is_base_of_v<IDispatch, copy::IBox>);
            static_assert(enBlue == 4 && copy::enBlue == 4);
            static_assert(first::library.interfaces.size() == 2 && second::library.interfaces.size() == 2);
            static_assert(rechnova::typeinfo::FindSlot(*rechnova::typeinfo::FindInterface(second::library, "IBox"),
                                                       "Size", rechnova::typeinfo::SlotKind::PropPut)->dispid == 2);
            static_assert(second::library.coclasses[1].clsid.Data4[7] == 0x04);
            static_assert(!first::library.coclasses[1].creatable);
            int main() { return LIBID_TESTLib.Data1 == copy::LIBID_COPYLib.Data1; }
        """))
        proc = subprocess.run([os.environ["RECHNOVA_CXX"], "-std=c++20", "-Wall", "-Wextra", "-Werror",
                               "-fsyntax-only", "-I", os.environ["RECHNOVA_PLATFORM_INCLUDE"], "-I", self.dir, "-I", out1,
                               source],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)


if __name__ == "__main__":
    unittest.main()
