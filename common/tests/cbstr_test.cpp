// CBstr: the edge rules of every operation, null against empty, and copy on
// write (a change made through one holder is never seen by another).
#include <rechnova/cbstr.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// How a text looks: "null", or its units in brackets.
std::string Show(const CBstr& t) {
    // Null is tested first so that it and the empty text give different results, "null" and "[]".
    // The brackets also keep a text made of the letters null apart from a null one: it shows as
    // "[null]".
    if (t.IsNull()) return "null";
    return "[" + t.Utf8() + "]";
}

// A default-constructed CBstr holds null. It is const because the tests below share it; the
// operations that change a text run on copies of it.
const CBstr kNull;

}  // namespace

TEST(CBstr, NullAndEmptyStayDistinct) {
    const CBstr empty(L"");
    EXPECT_TRUE(kNull.IsNull());
    EXPECT_FALSE(empty.IsNull());
    EXPECT_EQ(static_cast<const wchar_t*>(kNull), nullptr);
    EXPECT_EQ(empty.length(), 0u);
    // The casts choose between the wide and the narrow constructor. Both must turn a null pointer
    // into a null text, not an empty one.
    EXPECT_EQ(Show(CBstr(static_cast<const wchar_t*>(nullptr))), "null");
    EXPECT_EQ(Show(CBstr(static_cast<const char*>(nullptr))), "null");
    EXPECT_TRUE(kNull == empty);  // comparison treats them alike
    // copy() keeps the distinction for its caller: null gives a null pointer, while an empty text
    // gives an allocated BSTR of length 0 that the caller has to free.
    EXPECT_EQ(kNull.copy(), nullptr);
    BSTR out = empty.copy();
    // SysStringLen also returns 0 for a null pointer, so without this check the length check below
    // would pass for a null result too.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(SysStringLen(out), 0u);
    SysFreeString(out);
}

// Each row runs one operation on its own copy of a text, then checks the number returned and the
// text left behind. All rows that start from null expect 0 and a text that is still null: an
// operation never turns null into an empty text.
TEST(CBstr, EdgeCasesOfTheOperations) {
    struct Case {
        const char* name;
        CBstr text;
        std::function<int(CBstr&)> op;  // changes the text in place, or replaces it by the result
        // Insert and Delete return the length afterwards, even when nothing changed: deleting at 6
        // in "abcdef" gives 6. Remove, Replace and ReplaceChar return the number of changes, so
        // replacing 'a' by 'a' gives 0. Rows whose operation has no number to return use 0.
        int result;
        // Compared with the output of Show, so a text that loses its last unit must read "[]" and
        // not "null", as after Delete 0,6 or Remove all.
        std::string after;
    };
    // Turns an operation that returns a new text into one that changes its argument, so both sorts
    // fit the op column. The function is captured by value because the returned lambda outlives
    // this call.
    auto result = [](std::function<CBstr(const CBstr&)> f) {
        return [f](CBstr& t) {
            t = f(t);
            return 0;
        };
    };
    const Case cases[] = {
        {"Mid 2,0", L"abcdef", result([](const CBstr& t) { return t.Mid(2, 0); }), 0, "[cdef]"},
        {"Mid 4,3", L"abcdef", result([](const CBstr& t) { return t.Mid(4, 3); }), 0, "null"},
        {"Mid 1,2", L"abcdef", result([](const CBstr& t) { return t.Mid(1, 2); }), 0, "[bc]"},
        {"Mid 6,0", L"abcdef", result([](const CBstr& t) { return t.Mid(6, 0); }), 0, "[]"},
        {"Mid 7,0", L"abcdef", result([](const CBstr& t) { return t.Mid(7, 0); }), 0, "null"},
        {"Mid -1,2", L"abcdef", result([](const CBstr& t) { return t.Mid(-1, 2); }), 0, "null"},
        {"Mid 0,99", L"abcdef", result([](const CBstr& t) { return t.Mid(0, 99); }), 0, "[abcdef]"},
        {"Left 0", L"abc", result([](const CBstr& t) { return t.Left(0); }), 0, "[abc]"},
        {"Left 2", L"abc", result([](const CBstr& t) { return t.Left(2); }), 0, "[ab]"},
        {"Left 5", L"abc", result([](const CBstr& t) { return t.Left(5); }), 0, "[abc]"},
        {"Right 0", L"abc", result([](const CBstr& t) { return t.Right(0); }), 0, "[]"},
        {"Right 2", L"abc", result([](const CBstr& t) { return t.Right(2); }), 0, "[bc]"},
        {"Right 5", L"abc", result([](const CBstr& t) { return t.Right(5); }), 0, "[abc]"},
        {"Right 0 empty", L"", result([](const CBstr& t) { return t.Right(0); }), 0, "[]"},
        {"Right null", kNull, result([](const CBstr& t) { return t.Right(2); }), 0, "null"},
        {"Insert at 10", L"abc", [](CBstr& t) { return t.Insert(10, L"XY"); }, 5, "[abcXY]"},
        {"Insert at -1", L"abc", [](CBstr& t) { return t.Insert(-1, L"XY"); }, 5, "[abcXY]"},
        {"Insert at 0", L"abc", [](CBstr& t) { return t.Insert(0, L"XY"); }, 5, "[XYabc]"},
        {"Insert at 1", L"abc", [](CBstr& t) { return t.Insert(1, L"XY"); }, 5, "[aXYbc]"},
        {"Insert null", L"abc", [](CBstr& t) { return t.Insert(1, kNull); }, 3, "[abc]"},
        {"Insert into null", kNull, [](CBstr& t) { return t.Insert(0, L"XY"); }, 0, "null"},
        {"Insert into empty", L"", [](CBstr& t) { return t.Insert(0, L"XY"); }, 2, "[XY]"},
        {"Delete 2,10", L"abcdef", [](CBstr& t) { return t.Delete(2, 10); }, 2, "[ab]"},
        {"Delete 2,0", L"abcdef", [](CBstr& t) { return t.Delete(2, 0); }, 6, "[abcdef]"},
        {"Delete 1,2", L"abcdef", [](CBstr& t) { return t.Delete(1, 2); }, 4, "[adef]"},
        {"Delete 6,1", L"abcdef", [](CBstr& t) { return t.Delete(6, 1); }, 6, "[abcdef]"},
        {"Delete -1,1", L"abcdef", [](CBstr& t) { return t.Delete(-1, 1); }, 6, "[abcdef]"},
        {"Delete 0,6", L"abcdef", [](CBstr& t) { return t.Delete(0, 6); }, 0, "[]"},
        {"Delete null", kNull, [](CBstr& t) { return t.Delete(0, 1); }, 0, "null"},
        {"Remove CR", L"line 1\rline 2\r\rend", [](CBstr& t) { return t.Remove(L'\r'); }, 3, "[line 1line 2end]"},
        {"Remove absent", L"abc", [](CBstr& t) { return t.Remove(L'x'); }, 0, "[abc]"},
        {"Remove 0", L"abc", [](CBstr& t) { return t.Remove(0); }, 0, "[abc]"},
        {"Remove all", L"xxx", [](CBstr& t) { return t.Remove(L'x'); }, 3, "[]"},
        {"Remove null", kNull, [](CBstr& t) { return t.Remove(L'x'); }, 0, "null"},
        {"Replace insured:", L"insured:123", [](CBstr& t) { return t.Replace(L"insured:", L""); }, 1, "[123]"},
        {"Replace no overlap", L"aaaa", [](CBstr& t) { return t.Replace(L"aa", L"b"); }, 2, "[bb]"},
        {"Replace longer", L"a.b.c", [](CBstr& t) { return t.Replace(L".", L"::"); }, 2, "[a::b::c]"},
        {"Replace by null", L"a.pdf", [](CBstr& t) { return t.Replace(L".pdf", kNull); }, 1, "[a]"},
        {"Replace empty old", L"abc", [](CBstr& t) { return t.Replace(L"", L"x"); }, 0, "[abc]"},
        {"Replace absent", L"abc", [](CBstr& t) { return t.Replace(L"z", L"x"); }, 0, "[abc]"},
        {"Replace in null", kNull, [](CBstr& t) { return t.Replace(L"a", L"x"); }, 0, "null"},
        {"ReplaceChar", L"a\\b\\c", [](CBstr& t) { return t.ReplaceChar(L'\\', L'/'); }, 2, "[a/b/c]"},
        {"ReplaceChar same", L"aaa", [](CBstr& t) { return t.ReplaceChar(L'a', L'a'); }, 0, "[aaa]"},
        {"ReplaceChar null", kNull, [](CBstr& t) { return t.ReplaceChar(L'a', L'b'); }, 0, "null"},
        {"MakeUpper", L"image/Jpeg \u00E4", [](CBstr& t) { t.MakeUpper(); return 0; }, 0, "[IMAGE/JPEG \u00E4]"},
        {"MakeLower", L"INSURED:Ab1 \u00C4", [](CBstr& t) { t.MakeLower(); return 0; }, 0, "[insured:ab1 \u00C4]"},
        {"MakeLower null", kNull, [](CBstr& t) { t.MakeLower(); return 0; }, 0, "null"},
        {"TrimLeft", L" \t\r\n\v\fa b ", [](CBstr& t) { t.TrimLeft(); return 0; }, 0, "[a b ]"},
        {"TrimLeft all", L" \t ", [](CBstr& t) { t.TrimLeft(); return 0; }, 0, "[]"},
        {"TrimLeft none", L"a ", [](CBstr& t) { t.TrimLeft(); return 0; }, 0, "[a ]"},
        {"TrimLeft nbsp", L"\u00A0a", [](CBstr& t) { t.TrimLeft(); return 0; }, 0, "[\u00A0a]"},
        {"TrimLeft null", kNull, [](CBstr& t) { t.TrimLeft(); return 0; }, 0, "null"},
        {"TrimRight", L" a b \r\n", [](CBstr& t) { t.TrimRight(); return 0; }, 0, "[ a b]"},
        {"TrimRight all", L"  ", [](CBstr& t) { t.TrimRight(); return 0; }, 0, "[]"},
        {"TrimRight null", kNull, [](CBstr& t) { t.TrimRight(); return 0; }, 0, "null"},
        {"TrimRightChar", L"0.500", [](CBstr& t) { t.TrimRightChar(L'0'); return 0; }, 0, "[0.5]"},
        {"TrimRightChar all", L"000", [](CBstr& t) { t.TrimRightChar(L'0'); return 0; }, 0, "[]"},
        {"TrimLeftChar", L"0012", [](CBstr& t) { t.TrimLeftChar(L'0'); return 0; }, 0, "[12]"},
        {"SetAt", L"abc", [](CBstr& t) { t.SetAt(1, L'X'); return 0; }, 0, "[aXc]"},
        {"SetAt past end", L"abc", [](CBstr& t) { t.SetAt(3, L'X'); return 0; }, 0, "[abc]"},
        {"SetAt null", kNull, [](CBstr& t) { t.SetAt(0, L'X'); return 0; }, 0, "null"},
    };
    for (const Case& c : cases) {
        CBstr t = c.text;
        // The operation must run before Show reads the text, since it changes t in place.
        EXPECT_EQ(c.op(t), c.result) << c.name;
        EXPECT_EQ(Show(t), c.after) << c.name;
    }
}

TEST(CBstr, SearchesAndComparisons) {
    const CBstr t(L"a/b\\c/d");
    struct Case {
        const char* name;
        int actual;
        int expected;
    };
    // An empty search text is found at 0, even in an empty text, but not from a start equal to the
    // length. A 0 unit is never found, though GetAt gives 0 at the length. CompareNoCase returns 0
    // as soon as either side is null, so its 0 does not prove that two texts are equal; a caller
    // that cares must test IsNull first.
    const Case cases[] = {
        {"GetAt 0", t.GetAt(0), L'a'},
        {"GetAt length", t.GetAt(7), 0},
        {"GetAt -1", t.GetAt(-1), 0},
        {"GetAt null", kNull.GetAt(0), 0},
        {"FindChar", t.FindChar(L'/'), 1},
        {"FindChar absent", t.FindChar(L'x'), -1},
        {"FindChar 0", t.FindChar(0), -1},
        {"FindChar null", kNull.FindChar(L'a'), -1},
        {"FindCharFrom 2", t.FindCharFrom(L'/', 2), 5},
        {"FindCharFrom at", t.FindCharFrom(L'/', 5), 5},
        {"FindCharFrom length", t.FindCharFrom(L'd', 7), -1},
        {"FindCharFrom -1", t.FindCharFrom(L'a', -1), -1},
        {"ReverseFind", t.ReverseFind(L'/'), 5},
        {"ReverseFind absent", t.ReverseFind(L'x'), -1},
        {"ReverseFind null", kNull.ReverseFind(L'a'), -1},
        {"Find", t.Find(L"c/"), 4},
        {"Find empty", t.Find(L""), 0},
        {"Find empty in empty", CBstr(L"").Find(L""), 0},
        {"Find absent", t.Find(L"dd"), -1},
        {"Find null s", t.Find(kNull), -1},
        {"Find in null", kNull.Find(L""), -1},
        {"FindFrom", CBstr(L"abab").FindFrom(L"ab", 1), 2},
        {"FindFrom length", CBstr(L"abab").FindFrom(L"", 4), -1},
        {"FindFrom past", CBstr(L"abab").FindFrom(L"b", 9), -1},
        {"CompareNoCase equal", CBstr(L"Need2Synchronize").CompareNoCase(L"need2synchronize"), 0},
        {"CompareNoCase null", kNull.CompareNoCase(L"x"), 0},
        {"CompareNoCase with null", t.CompareNoCase(kNull), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

    // Signs as the C run time gives them: lower-case units, the shorter text ending first.
    EXPECT_LT(CBstr(L"").CompareNoCase(L"need2Synchronize"), 0);
    // The first three units are equal once folded, so the sign comes from the length alone.
    EXPECT_LT(CBstr(L"abc").CompareNoCase(L"ABCD"), 0);
    EXPECT_GT(CBstr(L"b").CompareNoCase(L"A"), 0);
    // 'a' is 0x61 and '_' is 0x5F, so the result is positive. Folding to upper case would compare
    // 0x41 with 0x5F and turn the sign round.
    EXPECT_GT(CBstr(L"a").CompareNoCase(L"_"), 0);  // 'a' against '_' once folded to lower case
    // Only the case of ASCII letters is ignored here: 0xC4 and 0xE4 stay different, in line with
    // MakeUpper and MakeLower above.
    EXPECT_NE(CBstr(L"\u00C4").CompareNoCase(L"\u00E4"), 0);

    // Any 32-bit unit a peer sends: units from 0x80000000 up order above the others, no overflow.
    const wchar_t high[] = {static_cast<wchar_t>(0x80000000u), 0};
    const wchar_t top[] = {static_cast<wchar_t>(0xFFFFFFFFu), 0};
    const wchar_t max[] = {static_cast<wchar_t>(0x7FFFFFFF), 0};
    // Read as signed numbers, 0x80000000 would be the smallest value and come before 0x7FFFFFFF,
    // and their difference would not fit in 32 bits. Each pair is checked in both directions so
    // that a wrong sign shows up.
    EXPECT_GT(CBstr(high).CompareNoCase(CBstr(max)), 0);
    EXPECT_LT(CBstr(max).CompareNoCase(CBstr(high)), 0);
    // As a signed number 0xFFFFFFFF is -1 and would come before 'a'.
    EXPECT_GT(CBstr(top).CompareNoCase(CBstr(L"a")), 0);
    EXPECT_LT(CBstr(L"a").CompareNoCase(CBstr(top)), 0);
    EXPECT_EQ(CBstr(top).CompareNoCase(CBstr(top)), 0);
}

TEST(CBstr, CopiesShareUntilOneChanges) {
    const CBstr original(L"abcdef");
    // Kept only to compare addresses: equal pointers show that two holders share one buffer. It
    // still belongs to original and is not freed here.
    const BSTR buffer = original.GetBSTR();

    // Reading operations and whole-text results share the buffer.
    EXPECT_EQ(original.Mid(0, 6).GetBSTR(), buffer);
    // Left(0) stands for the whole text, so it shares the buffer as well.
    EXPECT_EQ(original.Left(0).GetBSTR(), buffer);
    EXPECT_EQ(original.Right(6).GetBSTR(), buffer);

    // Every entry has to leave a text other than "abcdef", or the loop below reports it. MakeLower
    // changes nothing in a lower-case text, so that entry adds a SetAt. The last one inserts a
    // text into itself while original still shares the buffer, giving "ababcdefcdef".
    const std::function<void(CBstr&)> changes[] = {
        [](CBstr& t) { t.SetAt(0, L'X'); },
        [](CBstr& t) { t.ReplaceChar(L'a', L'x'); },
        [](CBstr& t) { t.MakeUpper(); },
        [](CBstr& t) { CBstr(L"ABC").MakeLower(); t.MakeLower(); t.SetAt(0, L'Q'); },
        [](CBstr& t) { t.Insert(0, L"x"); },
        [](CBstr& t) { t.Delete(0, 1); },
        [](CBstr& t) { t.Remove(L'a'); },
        [](CBstr& t) { t.Replace(L"cd", L"-"); },
        [](CBstr& t) { t.TrimRightChar(L'f'); },
        [](CBstr& t) { t.Format(L"%ls!", L"x"); },
        [](CBstr& t) { t += L"g"; },
        [](CBstr& t) { t.Insert(2, t); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        CBstr copy = original;
        // Without a shared buffer at the start, the checks after the change would pass without
        // exercising copy on write.
        ASSERT_EQ(copy.GetBSTR(), buffer);
        changes[i](copy);
        // Shows that the change took effect; an operation that did nothing would also leave
        // original intact.
        EXPECT_NE(Show(copy), "[abcdef]") << i;
        EXPECT_EQ(Show(original), "[abcdef]") << i;
        // The holder that writes must be the one to move to a new buffer; original keeps its
        // address as well as its text.
        EXPECT_EQ(original.GetBSTR(), buffer) << i;
    }

    // A text held alone is changed in place.
    CBstr alone(L"abc");
    const BSTR own = alone.GetBSTR();
    alone.MakeUpper();
    alone.SetAt(0, L'x');
    EXPECT_EQ(alone.GetBSTR(), own);
    EXPECT_EQ(Show(alone), "[xBC]");

    // Self-insertion reads the old units.
    CBstr self(L"ab");
    // "a" + "ab" + "b" makes four units. Reading the source after the tail had been moved or
    // overwritten would give another text.
    EXPECT_EQ(self.Insert(1, self), 4);
    EXPECT_EQ(Show(self), "[aabb]");
}

TEST(CBstr, FormatGrowsItsBufferAndCutsAt43008) {
    struct Case {
        size_t units;     // length of the formatted output
        size_t expected;  // length kept
    };
    const Case cases[] = {{0, 0}, {2047, 2047}, {2048, 2048}, {2049, 2049}, {6145, 6145},
                          {30721, 30721}, {43008, 43008}, {43009, 43008}, {50000, 43008}};
    for (const Case& c : cases) {
        const std::wstring long_text(c.units, L'\u00E4');
        CBstr t(L"old");
        t.Format(L"%ls", long_text.c_str());
        EXPECT_EQ(t.length(), c.expected) << c.units;
        // Checks the content too, since a text of the right length could still hold wrong units.
        // EXPECT_TRUE keeps a failure from printing both long texts.
        EXPECT_TRUE(t.str() == long_text.substr(0, c.expected)) << c.units;
    }
    // The cut output is the beginning of the text, numbers included.
    CBstr cut;
    // The full output would have 3 + 43001 + 1 + 4 = 43009 units, one more than is kept, so just
    // the final "l" of "tail" is lost. The temporary wstring lives until the end of the statement,
    // which keeps its c_str() valid during the call.
    cut.Format(L"%d|%ls|%ls", 42, std::wstring(43001, L'x').c_str(), L"tail");
    EXPECT_EQ(cut.length(), 43008u);
    EXPECT_EQ(cut.Left(4).str(), L"42|x");
    EXPECT_EQ(cut.Right(5).str(), L"x|tai");

    CBstr t(L"keep");
    // A null format leaves the text as it was, whereas the empty format further down replaces it
    // by an empty text, not by null.
    t.Format(nullptr);
    EXPECT_EQ(Show(t), "[keep]");
    // %ls takes a wide argument and %s a narrow one, so both kinds can be mixed in one call.
    t.Format(L"%ls=[%d] %.2f %x %s", L"M\u00E4rz", -7, 12.345, 255u, "ok");
    EXPECT_EQ(t.str(), L"M\u00E4rz=[-7] 12.35 ff ok");
    t.Format(L"");
    EXPECT_EQ(Show(t), "[]");
}

TEST(CBstr, ConversionsAndOwnership) {
    EXPECT_EQ(CBstr(L"\u03A9\u20AC M\u00E4rz").Ansi(), "?\x80 M\xE4rz");
    EXPECT_EQ(CBstr("M\xE4rz \x80").str(), L"M\u00E4rz \u20AC");
    EXPECT_EQ(CBstr::FromUtf8("M\xC3\xA4rz").str(), L"M\u00E4rz");
    EXPECT_EQ(CBstr(L"M\u00E4rz").Utf8(), "M\xC3\xA4rz");

    // Attach takes a BSTR over, Detach hands it out, GetAddress receives an [out] value.
    BSTR raw = SysAllocString(L"owned");
    // With false the constructor takes over the BSTR itself instead of copying it, as the equal
    // address shows. From here on raw belongs to owner and must not be freed separately.
    CBstr owner(raw, false);
    EXPECT_EQ(owner.GetBSTR(), raw);
    CBstr sharer = owner;
    // The caller may free what it gets, so it cannot be given a buffer that sharer still uses.
    // Detach leaves owner null in either case.
    BSTR out = owner.Detach();  // shared: the caller gets a copy
    EXPECT_NE(out, raw);
    EXPECT_TRUE(owner.IsNull());
    EXPECT_EQ(Show(sharer), "[owned]");
    SysFreeString(out);
    // sharer is now the last holder, so the original allocation leaves CBstr altogether and the
    // test has to free it.
    out = sharer.Detach();  // alone: the caller gets the buffer itself
    EXPECT_EQ(out, raw);
    SysFreeString(out);

    CBstr received(L"old");
    *received.GetAddress() = SysAllocString(L"new");
    // The value written through the address is the text at once, with no further call, and
    // received owns it: the test does not free it.
    EXPECT_EQ(Show(received), "[new]");
    *received.GetAddress() = nullptr;
    EXPECT_TRUE(received.IsNull());

    EXPECT_EQ(Show(CBstr(L"a") + L"b" + CBstr(L"c")), "[abc]");
    // Joining two nulls stays null and does not produce an empty text.
    EXPECT_EQ(Show(kNull + kNull), "null");
    EXPECT_TRUE(CBstr(L"abc") == L"abc");
    EXPECT_TRUE(CBstr(L"abc") != CBstr(L"abd"));
    EXPECT_TRUE(kNull == nullptr);
}
