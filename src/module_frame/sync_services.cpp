// Read models, report fields and bug reports, as the sync modules build them.
#include "sync_services.hpp"

namespace vornal::frame {

object validate(const identifier& model, handle value, location where) {
    return call_method({global(model, where), where}, "model_validate"_id, value);
}

object validated_list(const identifier& model, handle records, location where) {
    items source(records, where);
    // Sized from the source's expected count; if any validation throws, the half-filled list is
    // dropped with `result`, so callers never see a partial one.
    object result = list_with_room(source.expected_count(), where);
    for (const object& record : source)
        append(result, validate(model, record, where), where);
    return result;
}

object or_not_available(object value, location where) {
    // An error raised by the truth test propagates; a false value such as an empty string yields
    // the shared interned "N/A".
    return is_true(value, where) ? std::move(value) : object::borrow("N/A"_id);
}

void send_bug_report(const identifier& subject, handle text, location where) {
    // If building the payload throws, `report_bug` is never called.
    object bug_report =
        call_kw({global("BugReportCreateV3"_id, where), where}, keywords<"subject", "description">(), subject, text);
    call({global("report_bug"_id, where), where}, bug_report);
}

}  // namespace vornal::frame
