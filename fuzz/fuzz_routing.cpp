// The routing directory's answer as the request takes it apart: the sender,
// the intermediates and the recipient read from any body. Each value is a
// piece of the answer (its letters lowered) that ends before the next comma (or,
// without one, the closing brace) and has no white space or quote at either end.
//
// The input: the key asked, ended by a backslash and one more byte, then the answer.
#include "fuzzcheck.h"
#include "objects/routingclient.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using rechnova::fuzz::Check;

std::string Lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using rechnova::core::RoutingClient;
    FuzzedDataProvider provider(data, size);
    const std::string asked = provider.ConsumeRandomLengthString(32);
    const std::string answer = provider.ConsumeRemainingBytesAsString();
    const std::string lowered = Lowered(answer);
    for (const std::string& key : {asked, std::string("glnFrom"), std::string("glnVia"), std::string("glnVia2"),
                                   std::string("glnTo")}) {
        const std::string value = RoutingClient::AnswerValue(answer, key);
        if (value.empty()) continue;
        Check(lowered.find(value) != std::string::npos, "a value that is not in the answer");
        // A value ends at the next comma, else (none behind the key) at the next closing brace.
        Check(value.find(',') == std::string::npos, "a value that runs over a comma");
        Check(value.find('}') == std::string::npos || lowered.find(',') != std::string::npos,
              "a value that runs over the closing brace");
        const std::string ends = " \t\r\n\v\f\"";
        Check(ends.find(value.front()) == std::string::npos && ends.find(value.back()) == std::string::npos,
              "a value with white space or a quote at an end");
        Check(lowered.find("\"" + Lowered(key) + "\"") != std::string::npos, "a value for a key the answer lacks");
    }
    return 0;
}
