// The "Logging" diagnostics page.
#include "net/ktlogsinkpage.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/ktfilestream.h"
#include "net/ktdiag.h"
#include "runtime/ktlogsink.h"
#include "runtime/zralloc.h"
#include "runtime/zrlog.h"

namespace {

const char* const kTag = "LOGSINK";
// Upper bound for the form body that render collects on its stack. Bytes past 4096 are left
// unread, so a form that outgrows this loses its last fields.
const int kBodyMax = 4096;

// The value is what the form posts as "v" and what apply hands to zrlog__setLevel. Rows must rise
// by value, because page keeps the last row that is not above the current level. At level 10 the
// rows up to 8 match, so "Info" is selected, and committing the untouched form then sets the level
// to 8.
struct Verbosity {
    int value;
    const char* label;
};
// Each option stands for the levels from its value up to the next option's.
const Verbosity kVerbosity[] = {
    {1, "Error"},    {2, "Warning"},    {5, "Access"},     {7, "Message"},    {8, "Info"},
    {16, "Verbose"}, {17, "Verbose 2"}, {18, "Verbose 3"}, {19, "Verbose 4"}, {20, "Verbose 5"},
    {32, "Debug"},   {33, "Debug 2"},   {34, "Debug 3"},   {35, "Debug 4"},   {36, "Debug 5"},
};

// The whole path must match, without regard to case: "Logging/memdl" and "logging/MEMDL" are the
// same, while a trailing slash makes a different path.
bool pathIs(const std::string& path, const char* name) {
    return strcasecmp(path.c_str(), name) == 0;
}

// A flag is on for a number of at least 1 or a text beginning with 'o' ("on" from a checkbox).
bool flagOn(IKTRPCEnvelope* args, const char* name) {
    // Browsers leave an unchecked checkbox out of the form, so a missing argument has to mean off.
    const char* v = args->getArgument(name);
    if (!v) return false;
    return v[0] == 'o' || zrstrtoul(v, nullptr, 0) >= 1;
}

// Adapts the page's output stream to the callback that ktlogsink__dumpMemory takes. A byte count
// from write is turned into 0, and a negative result is passed on so that render can answer
// ZR_EIO.
int writeToPage(void* ctx, const void* data, size_t length) {
    int rc = static_cast<IKTStream*>(ctx)->write(data, int(length));
    return rc < 0 ? rc : 0;
}

// The page object has no fields: whatever a request needs comes from its KTDiagWebData_s or is
// read afresh from the sink, so nothing carries over from one request to the next.
class KTLogSink : public KTObjImpl<IKTDiagWebUI> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return "Logging"; }
    int render(KTDiagWebData_s* data) override;

  private:
    int apply(KTDiagWebData_s* data, const std::string& sub, const std::string& fields);
    int download(KTDiagWebData_s* data);
    int page(KTDiagWebData_s* data, const std::string& sub);
};

// Works in a fixed order: split off the query, refuse changes that are not allowed, run the
// allocation switches, try the two downloads, then apply a posted form. What is left, including
// the switches and a log download that found no file, ends in the ordinary page.
int KTLogSink::render(KTDiagWebData_s* data) {
    std::string sub = data->page;
    std::string query;
    size_t q = sub.find('?');
    // "Logging?v=8" becomes the path "Logging" and the query "v=8". The paths below are compared
    // whole, so the query has to be gone before that.
    if (q != std::string::npos) {
        query = sub.substr(q + 1);
        sub.resize(q);
    }
    bool post = data->request->getMethod() == KTHTTP_POST;
    // Decides on permission before anything is touched. A query alone counts as a change here,
    // although its fields are applied only for a POST. A new path that alters state must be added
    // to this list, or it would run without the check.
    bool changes = post || !query.empty() || pathIs(sub, "Logging/enableAllocTracking") ||
                   pathIs(sub, "Logging/disableAllocTracking") ||
                   pathIs(sub, "Logging/clearAllocs") || pathIs(sub, "Logging/dumpAllocs");
    if (changes && !KTDiag__isStateChangeAllowed(data)) return KTDiag__refuse(data);

    // The allocator keeps no per-block list: the switches change nothing, and the dump writes
    // nothing (no file is made for it).
    if (pathIs(sub, "Logging/enableAllocTracking")) zrmem__enableTracking();
    if (pathIs(sub, "Logging/disableAllocTracking")) zrmem__disableTracking();
    if (pathIs(sub, "Logging/clearAllocs")) zrmem__clearAllocs();

    // A failed download has written nothing to the response yet, so control can fall through and
    // show the page instead.
    if (pathIs(sub, "Logging/download") && download(data) == 0) return 0;
    if (pathIs(sub, "logging/memdl")) {
        data->response->setHeader("Content-Type", "text/plain; charset=\"UTF-8\"");
        return ktlogsink__dumpMemory(writeToPage, data->out) < 0 ? ZR_EIO : 0;
    }
    if (post) {
        // The form's fields come in the body; a query counts as well.
        std::string fields = query;
        char buf[kBodyMax];
        int total = 0;
        // A read may deliver less than was asked for, so the body is gathered piece by piece. End
        // of input and a read error both end the loop, and the bytes gathered so far are used.
        while (total < kBodyMax) {
            int n = data->request->read(buf + total, kBodyMax - total);
            if (n <= 0) break;
            total += n;
        }
        // The buffer has no terminator, hence the explicit length. Query "v=8" and body "s=e" join
        // to "v=8&s=e"; without the "&" the two would run into one field.
        if (total > 0) fields += (fields.empty() ? "" : "&") + std::string(buf, size_t(total));
        // A POST without any field changes no setting and just shows the page.
        if (!fields.empty()) return apply(data, sub, fields);
    }
    return page(data, sub);
}

// Applies one submitted form and answers with a redirect. The three flags are taken as a full set:
// one that is missing is switched off, so a hand-made request must name each flag that should stay
// on. The level and the console choice behave differently and are kept when their argument is
// missing.
int KTLogSink::apply(KTDiagWebData_s* data, const std::string& sub, const std::string& fields) {
    KTRef<KTRPCEnvelope> args;
    KTRPCEnvelope__newFromQueryString(args.put(), fields.c_str());
    if (!args) return ZR_ENOMEM;
    if (const char* v = args->getArgument("v")) {
        uint32_t level = zrstrtoul(v, nullptr, 0);
        // Text that yields 0 leaves the level alone, so a bad value cannot set the level to 0.
        if (level >= 1) zrlog__setLevel(int(level));
    }
    ktlogsink_settings_s now;
    // The current console choice is the starting point, so an absent or unknown "s" keeps it. If
    // the settings cannot be read, the starting point is 0, neither stream.
    int console = ktlogsink__getSettings(&now) == 0 ? now.console : 0;
    if (const char* s = args->getArgument("s")) {
        // The letters are the option values that page writes: "e", "o" and "n". Only the first
        // character counts.
        if (s[0] == 'e') console = KTLOGSINK_STDERR;
        if (s[0] == 'o') console = KTLOGSINK_STDOUT;
        if (s[0] == 'n') console = 0;
    }
    int rc = ktlogsink__applySettings(console, flagOn(args.get(), "f"), flagOn(args.get(), "c"),
                                      flagOn(args.get(), "u"));
    zrlog__print(kTag, ZRLOG_INFO, "Logging settings changed from the diagnostics page: %d", rc);
    std::string location = std::string(data->diag->getURLBase(data)) + sub.substr(0, 127);
    // A line break in the value would end the header field early and turn the rest into further
    // header lines, so such a path is replaced by the root.
    if (location.find_first_of("\r\n") != std::string::npos) location = "/";
    // The redirect makes the browser fetch the page anew with GET, so reloading it does not submit
    // the form again. It is sent even when applySettings failed; that result is found in the log
    // line above.
    data->response->setStatus(302, nullptr);
    data->response->setHeader("Location", location.c_str());
    data->response->setHeader("Content-Length", "0");
    return 0;
}

// Answers 0 once the file has been opened and its headers set, whatever becomes of the transfer
// after that. Each earlier exit leaves the response untouched, which render relies on for its
// fallback.
int KTLogSink::download(KTDiagWebData_s* data) {
    ktlogsink__flush();  // the file holds every line logged before the request
    ktlogsink_settings_s s;
    if (ktlogsink__getSettings(&s) != 0 || !s.logPath[0]) return ZR_ENOENT;
    KTRef<IKTStream> file;
    if (KTStreamWin32__open(file.put(), s.logPath, KTSTREAM_O_READ) != 0) return ZR_ENOENT;
    data->response->setHeader("Content-Disposition", "attachment; filename=\"xj.log\"");
    data->response->setHeader("Content-Type", "application/octet-stream");
    KTStream__sendTo(file.get(), data->out, -1);
    file->close();
    return 0;
}

// Opens a table row and leaves its second cell open. The caller writes the content and must close
// it with "</td></tr>".
void row(KTDiagWebData_s* data, const char* label) {
    KTDiagWeb__raw(data, "<tr><td align=\"right\" width=\"200\"><b>");
    KTDiagWeb__text(data, label);
    KTDiagWeb__raw(data, "</b></td><td>");
}

int KTLogSink::page(KTDiagWebData_s* data, const std::string& sub) {
    int rc = data->diag->beginPage(data, getName());
    // A HEAD request gets its headers from beginPage and no body.
    if (rc != 0 || data->request->getMethod() == KTHTTP_HEAD) return rc;
    ktlogsink_settings_s s;
    // With zeroed settings the page still renders: "Neither" is selected, the process name and
    // file rows are left out, and the ring size reads 0.
    if (ktlogsink__getSettings(&s) != 0) memset(&s, 0, sizeof s);
    int level = zrlog__getLevel();
    // Absolute links: the sub-path may hold several segments.
    std::string self = std::string(data->diag->getURLBase(data)) + sub;

    KTDiagWeb__raw(data, "<form method=\"post\" action=\"");
    KTDiagWeb__text(data, self.c_str());
    KTDiagWeb__raw(data, "\"><div class=\"diag_subsect\"><div class=\"diag_subsecthead\">");
    KTDiagWeb__text(data, "Logging Configuration");
    KTDiagWeb__raw(data,
                   "</div><div class=\"diag_subsectbody\">"
                   "<table width=\"600\" cellspacing=\"4\">\n");
    if (s.processName[0]) {
        row(data, "Log Process Name");
        KTDiagWeb__text(data, s.processName);
        KTDiagWeb__raw(data, "</td></tr>\n");
    }
    row(data, "Log Verbosity");
    KTDiagWeb__raw(data, "<select name=\"v\">");
    // Stays -1 for a level below the first row's value; then no option is marked and the browser
    // picks its own default.
    int selected = -1;
    for (int i = 0; i < int(sizeof kVerbosity / sizeof kVerbosity[0]); ++i)
        if (kVerbosity[i].value <= level) selected = i;
    for (int i = 0; i < int(sizeof kVerbosity / sizeof kVerbosity[0]); ++i) {
        // The scratch buffer is reused for each piece of markup, so its text must be written out
        // before the next snprintf.
        snprintf(data->scratch, sizeof data->scratch, "<option value=\"%d\"%s>",
                 kVerbosity[i].value, i == selected ? " selected=\"selected\"" : "");
        KTDiagWeb__raw(data, data->scratch);
        KTDiagWeb__text(data, kVerbosity[i].label);
        KTDiagWeb__raw(data, "</option>");
    }
    KTDiagWeb__raw(data, "</select></td></tr>\n");

    row(data, "Log To Stdout/Stderr");
    const char* sel = " selected=\"selected\"";
    snprintf(data->scratch, sizeof data->scratch,
             "<select name=\"s\"><option value=\"e\"%s>Standard Error</option>"
             "<option value=\"o\"%s>Standard Out</option>",
             s.console == KTLOGSINK_STDERR ? sel : "", s.console == KTLOGSINK_STDOUT ? sel : "");
    KTDiagWeb__raw(data, data->scratch);
    KTDiagWeb__raw(data, s.console == 0
                             ? "<option value=\"n\" selected=\"selected\">Neither</option>"
                             : "<option value=\"n\">Neither</option>");
    KTDiagWeb__raw(data, "</select></td></tr>\n");

    // Without a log path the form has no "f", "c" or "u" box, so committing it passes all three
    // flags as off.
    if (s.logPath[0]) {
        row(data, "Log To File");
        KTDiagWeb__raw(data, s.fileOpen
                                 ? "<input type=\"checkbox\" name=\"f\" checked=\"checked\" />"
                                 : "<input type=\"checkbox\" name=\"f\" />");
        KTDiagWeb__raw(data, " <a href=\"");
        KTDiagWeb__text(data, (self + "/download").c_str());
        KTDiagWeb__raw(data, "\">");
        KTDiagWeb__text(data, s.logPath);
        KTDiagWeb__raw(data, "</a></td></tr>\n");
        row(data, "Log File Rotation");
        KTDiagWeb__raw(data, s.compress
                                 ? "<input type=\"checkbox\" name=\"c\" checked=\"checked\" />"
                                 : "<input type=\"checkbox\" name=\"c\" />");
        KTDiagWeb__raw(data, " compress");
        if (s.hasUploadText)
            KTDiagWeb__raw(
                data, s.upload
                          ? " <input type=\"checkbox\" name=\"u\" checked=\"checked\" /> upload"
                          : " <input type=\"checkbox\" name=\"u\" /> upload");
        KTDiagWeb__raw(data, "</td></tr>\n");
    }
    row(data, "Memory log size");
    // A disabled input is not submitted by browsers and apply reads no "m": the size is shown for
    // information.
    snprintf(data->scratch, sizeof data->scratch,
             "<input type=\"text\" name=\"m\" disabled=\"disabled\" value=\"%u\" />",
             unsigned(s.ringSize));
    KTDiagWeb__raw(data, data->scratch);
    KTDiagWeb__raw(data, "</td></tr>\n");
    row(data, "Download Memory Log");
    KTDiagWeb__raw(data, "<a href=\"");
    KTDiagWeb__text(data, (self + "/memdl").c_str());
    KTDiagWeb__raw(data,
                   "\">View</a></td></tr>\n</table>"
                   "<input type=\"submit\" value=\"Commit Changes\" />"
                   "</div></div></form>\n");
    return data->diag->endPage(data);
}

}  // namespace

int KTLogSink__register() {
    KTRef<KTLogSink> page(new KTLogSink());
    return KTDiag__registerWebUI(page.get());
}
