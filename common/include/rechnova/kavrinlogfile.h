// The XML session log: one element per COM call and one comment per trace,
// below the head that CLogFile writes. The root element is never closed.
// One object per process, owned by the common object.
#pragma once

#include <cstdint>
#include <string>

#include "rechnova/logfile.h"
#include "rechnova/version.h"

namespace rechnova {

class CKavrinLogFile : public CLogFile {
public:
    // The version text that the comment lines carry.
    static constexpr const char* kVersionText = RECHNOVA_CORE_VERSION_TEXT;

    // The log on `path` (see CLogFile). versionText goes into every comment line.
    CKavrinLogFile(const std::string& path, int levelFlag, std::string versionText = kVersionText);
    ~CKavrinLogFile() override;

    // "<!--  YYYY-MM-DDThh:mm:ss.000 <sessionId> <number> <version> <text> -->"
    // and a line break, in local time; the text's control characters as "\xNN". module and number2 are not written.
    // Answers what Write answers.
    bool WriteComment(int32_t sessionId, const std::string& module, const std::string& text, int32_t number,
                      int32_t number2) override;
    // An entry without a duration: WriteEntry(number, module, text, -1, 0, 0).
    bool WriteLine(int32_t number, const std::string& module, const std::string& text) override;
    // Appends the head to `out`; true.
    virtual bool WriteHead(std::string& out);
    // One "<kavrinLog:entry .../>" line for the replay line of a call
    // ("status\tinterface\tmethod\targ1\t..."): timestamp, threadID (the session
    // id), taskID, addrID (key in lower-case hex), module, duration (left out
    // when -1), status, interface, methode, argv1..n, argn. The replay line is
    // written with AppendLogAttribute (logtext.h). Answers what Write answers.
    virtual bool WriteEntry(int32_t sessionId, const std::string& module, const std::string& replayLine,
                            int32_t duration, int32_t taskId, uint64_t key);

private:
    std::string m_versionText;
};

}  // namespace rechnova
