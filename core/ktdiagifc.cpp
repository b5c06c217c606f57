// Escaping writers of the diagnostics pages.
#include "core/ktdiagifc.h"

#include <cstdio>

#include "runtime/zrxml.h"

namespace {

// Sink that zrxml__escapeTo calls with the page data as context. A count of bytes from the stream
// becomes 0, so that just a write error travels back.
int writeToPage(void* context, const char* bytes, size_t length) {
    int rc = static_cast<KTDiagWebData_s*>(context)->out->write(bytes, int(length));
    return rc < 0 ? rc : 0;
}

}  // namespace

int KTDiagWeb__text(KTDiagWebData_s* data, const char* text) {
    return zrxml__escapeTo(text ? text : "(NULL)", writeToPage, data);
}

int KTDiagWeb__textf(KTDiagWebData_s* data, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Formatted before escaping, so a cut at 127 characters cannot split an entity.
    vsnprintf(data->scratch, sizeof data->scratch, format, args);
    va_end(args);
    return KTDiagWeb__text(data, data->scratch);
}
