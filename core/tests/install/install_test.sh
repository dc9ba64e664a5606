#!/usr/bin/env bash
# Installs the build into a temporary prefix (whose list of its own files must
# name every file installed), moves the prefix elsewhere (the
# installed files must not point back into the build tree or to where they
# were put), builds a small client with `pkg-config --cflags --libs rechnova`
# against it, registers the installed core and validators with the installed
# regsvr and the renderer with the installed ctlEnroll (twice: the second run
# must change nothing), lets the client write the basic invoice and asks xmllint whether the file is valid
# against the schema installed beside the core. Then checks with ldd that every
# installed program and library finds its libraries, and builds the README's
# client against the prefix and lets it print in process and out of process.
#
#   install_test.sh <build folder> <source folder> [extra compiler flags] [sample folder]
set -euo pipefail
build=$1
source=$2
flags=${3:-}
samples=${4:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rechnova-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

RECHNOVA_REGISTRY=$tmp/registry cmake --install "$build" --prefix "$tmp/staged" >"$tmp/install.log"
mv "$tmp/staged" "$tmp/prefix"
prefix=$tmp/prefix

# The prefix's list of the engine's own files (a roll back goes by it) names, relative to the prefix,
# every file the install put there and nothing else.
list=$prefix/share/rechnova/install_manifest.txt
if ! diff <(sort "$list") <(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | sort) >"$tmp/list.diff"; then
    echo "the prefix's install_manifest.txt differs from the files installed (<: listed only, >: installed only):" >&2
    cat "$tmp/list.diff" >&2
    exit 1
fi

pc=$prefix/lib/pkgconfig/rechnova.pc
if grep -qF -e "$build" -e "$tmp/staged" "$pc"; then
    echo "rechnova.pc points into the build tree or the first prefix:" >&2
    cat "$pc" >&2
    exit 1
fi
for file in libRechnova450.so libRechnova450Print.so libRechnova450Security.so libRechnova450Routing.so \
            librechnova_platform.so generalInvoiceRequest_450.xsd generalInvoiceRequest_440.xsd \
            generalInvoiceRequest_430.xsd xmldsig-core-schema.xsd xenc-schema.xsd; do
    [ -f "$prefix/lib/$file" ] || { echo "not installed: lib/$file" >&2; exit 1; }
done
for file in bin/regsvr bin/ctlEnroll bin/RechnovaServer450 lib/libReportView.so lib/fonts/RechnovaOCR-B.ttf \
            share/doc/rechnova/README.md lib/systemd/system/RechnovaServer450.service; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done

# Every header in a folder that pkg-config names compiles with pkg-config's flags
# alone, from the build tree's rechnova.pc and from the installed one.
for pcdir in "$build/lib/pkgconfig" "$prefix/lib/pkgconfig"; do
    cflags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags rechnova)
    for folder in $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags-only-I rechnova); do
        for header in "${folder#-I}"/rechnova/*.h; do
            # shellcheck disable=SC2086
            if ! printf '#include <rechnova/%s>\n' "${header##*/}" |
                c++ -std=c++20 -fsyntax-only $flags $cflags -x c++ - 2>"$tmp/header.log"; then
                echo "${header} does not compile with the flags of $pcdir/rechnova.pc alone:" >&2
                cat "$tmp/header.log" >&2
                exit 1
            fi
        done
    done
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags -I"$source/testsupport/include" \
    "$source/core/tests/install/client.cpp" "$source/testsupport/invoices.cpp" \
    $(pkg-config --cflags --libs rechnova) -o "$tmp/client"

mkdir -p "$tmp/data" "$tmp/work" "$tmp/tmp" "$tmp/xdg"
export RECHNOVA_REGISTRY=$tmp/registry RECHNOVA_DATA_DIR=$tmp/data TMPDIR=$tmp/tmp XDG_DATA_HOME=$tmp/xdg
printf '[PARAMS]\r\nTMPDIR_CSIDL=%s\r\nroutingHost=127.0.0.1\r\nroutingPort=1\r\n' "$tmp/work" >"$tmp/data/Rechnova450.ini"
"$prefix/bin/regsvr" -s "$prefix/lib/libRechnova450.so"

# The installed unit is the one the server writes for itself.
mkdir "$tmp/units"
RECHNOVA_UNIT_DIR=$tmp/units "$prefix/bin/RechnovaServer450" -install >"$tmp/unit.log"
if ! diff <(grep -v '^#' "$prefix/lib/systemd/system/RechnovaServer450.service" | sed "s|$tmp/staged|$prefix|g") \
          "$tmp/units/RechnovaServer450.service"; then
    echo "the installed unit differs from what RechnovaServer450 -install writes" >&2
    exit 1
fi
for table in "$prefix"/lib/*.csv; do
    "$prefix/bin/regsvr" -s "$prefix/lib/lib$(basename "$table" .csv).so"
done

# The renderer: ctlEnroll installs it into lib/rechnova and registers it there.
"$prefix/bin/ctlEnroll" >"$tmp/enroll1.log"
[ -f "$prefix/lib/rechnova/libReportView.so" ] || { echo "ctlEnroll installed no renderer" >&2; exit 1; }
grep -qF "$prefix/lib/rechnova/libReportView.so" "$RECHNOVA_REGISTRY" ||
    { echo "the registry does not name the installed renderer" >&2; cat "$RECHNOVA_REGISTRY" >&2; exit 1; }
before=$(stat -c '%i %Y' "$RECHNOVA_REGISTRY" "$prefix/lib/rechnova/libReportView.so"; sha256sum "$RECHNOVA_REGISTRY")
"$prefix/bin/ctlEnroll" >"$tmp/enroll2.log"
after=$(stat -c '%i %Y' "$RECHNOVA_REGISTRY" "$prefix/lib/rechnova/libReportView.so"; sha256sum "$RECHNOVA_REGISTRY")
[ "$before" = "$after" ] || { echo "the second ctlEnroll run changed something:" >&2; cat "$tmp/enroll2.log" >&2; exit 1; }

invoice=$("$tmp/client")
xmllint --noout --nonet --schema "$prefix/lib/generalInvoiceRequest_450.xsd" "$invoice"

# Every installed program and library finds the libraries it links from where
# it lies, without help from a library loaded before it (the renderer's copy
# in lib/rechnova too).
for file in "$prefix"/bin/* "$prefix"/lib/*.so "$prefix"/lib/rechnova/*.so; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    if env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$file" | grep -q 'not found'; then
        echo "$file does not find a library it needs:" >&2
        env -u LD_LIBRARY_PATH ldd "$file" >&2
        exit 1
    fi
done

# The example client, from the installed headers and pkg-config alone, in
# process and through the installed out-of-process server.
cp "$source/examples/client.cpp" "$tmp/readme-client.cpp" || { echo "examples/client.cpp is missing" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$tmp/readme-client.cpp" $(pkg-config --cflags --libs rechnova) -o "$tmp/readme-client"
"$prefix/bin/oopProxyRechnova450" /RegServer
mkdir -p "$tmp/run"
sample=$samples/elexis_440_tg_mvg_esr9.xml
if [ -f "$sample" ]; then
    for how in inproc oop; do
        # (The font libraries' caches stay until exit: no leak check here.)
        XDG_RUNTIME_DIR=$tmp/run ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
            "$tmp/readme-client" "$sample" "$tmp/$how.pdf" "$how"
        pdftotext "$tmp/$how.pdf" - | grep -q Rechnung || { echo "the $how client's PDF holds no invoice" >&2; exit 1; }
    done
fi
