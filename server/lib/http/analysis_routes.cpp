/*
 * Registers the routes for a member's scan records: upload, slicing, slice download and the
 * estimate. The upload flows piece by piece from the request's body through MultipartReader into
 * UploadForm, which checks the text fields before the volume's file is opened; the finished file's
 * path is then given to the Service to make a record. Slicing and the estimate parse a small form,
 * check the manager's token and ask the Service. The download hands back a writer that produces
 * the answer in pieces after the handler has returned.
 */
#include "multipart_reader.h"
#include "request_parsing.h"
#include "route_table.h"
#include "slice_files.h"

#include <cmath>
#include <fstream>
#include <map>

namespace server {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxFieldBytes = 4096;
// The upload's text fields, kept in memory until the file part comes: four are expected.
constexpr std::size_t kMaxUploadFields = 16;
// Counts all text fields together: four fields of 4096 bytes make 16384 and just fit, one byte
// more is refused.
constexpr std::size_t kMaxUploadFieldBytes = 16u * 1024u;

// The upload's body as it arrives: text fields first (kept, bounded), then the volume, written to `incoming`.
// The first refusal is kept and everything after it is dropped.
class UploadForm final {
public:
    UploadForm(const AccessRules &rights, fs::path incoming, std::uint64_t uploadLimit)
        : m_rights(rights)
        , m_incoming(std::move(incoming))
        , m_uploadLimit(uploadLimit)
    {
    }

    const std::optional<RequestError> &refusal() const { return m_refusal; }
    bool sawFile() const { return m_sawFile; }
    const std::map<std::string, std::string> &fields() const { return m_fields; }

    // The member the fields name, checked with the token they carry.
    MemberRow checkFields() const
    {
        // The order sets the answer: token and member are judged first, then the date's form, then
        // whether it lies ahead. Called once when the file part begins and once more when the
        // upload has ended.
        const MemberRow member =
            m_rights.managedMember(fieldOr(m_fields, "managerToken"), fieldOr(m_fields, "member_id"));
        if (!isCalendarDate(fieldOr(m_fields, "date")))
            throw RequestError(400, "the scan date must be a date written YYYYMMDD");
        if (isFutureDate(fieldOr(m_fields, "date")))
            throw RequestError(400, "the scan date lies in the future");
        (void)mmseScore(m_fields);
        return member;
    }

    // Returns true even after a refusal, so the reader goes on and the rest of the body is
    // consumed; m_refusal is what keeps fields and file from being touched.
    bool part(const MultipartPart &header)
    {
        m_part = header.name;
        if (m_refusal)
            return true;
        // The entry is made as soon as the part's header comes, so a field with no content still
        // counts as present and a second one of the same name is caught.
        if (m_part != "image_file") {
            if (m_sawFile)
                m_refusal = RequestError(400, "the text fields must come before image_file");
            else if (m_fields.count(m_part))
                m_refusal = RequestError(400, "the field \"" + m_part + "\" is repeated");
            else if (m_fields.size() >= kMaxUploadFields)
                m_refusal = RequestError(400, "the form has more than " + std::to_string(kMaxUploadFields) + " fields");
            else
                m_fields[m_part];
            return true;
        }
        if (m_sawFile) {
            m_refusal = RequestError(400, "more than one image_file");
            return true;
        }
        m_sawFile = true;
        for (const char *name : {"managerToken", "member_id", "date"}) {
            if (!m_fields.count(name)) {
                m_refusal = RequestError(400, std::string("the field \"") + name +
                                                  "\" must come before image_file (text fields first)");
                return true;
            }
        }
        // Checked before the file is opened: an upload refused for its token, member or date
        // leaves no file behind. The exception is kept rather than passed on, since it would
        // otherwise unwind through the reader while the client is still sending.
        try {
            checkFields();
            m_file.open(m_incoming, std::ios::binary | std::ios::trunc);
            if (!m_file)
                m_refusal = RequestError(500, "cannot store the upload");
        } catch (const RequestError &error) {
            m_refusal = error;
        }
        return true;
    }

    bool content(std::string_view data)
    {
        if (m_refusal)
            return true;
        if (m_part != "image_file") {
            std::string &value = m_fields[m_part];
            m_fieldBytes += data.size();
            if (value.size() + data.size() > kMaxFieldBytes)
                m_refusal = RequestError(400, "a form field is too long");
            else if (m_fieldBytes > kMaxUploadFieldBytes)
                m_refusal = RequestError(400, "the form's text fields are larger than " +
                                                  std::to_string(kMaxUploadFieldBytes) + " bytes");
            else
                value.append(data);
            return true;
        }
        if (!m_file.is_open())
            return true;
        // Counted before writing, so the stored file does not grow past the limit; a volume of
        // exactly the limit passes.
        m_written += data.size();
        if (m_written > m_uploadLimit) {
            m_refusal = RequestError(413, "the volume is larger than the upload limit");
            m_file.close();
            return true;
        }
        m_file.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!m_file)
            m_refusal = RequestError(500, "cannot store the upload");
        return true;
    }

    void close() { m_file.close(); }

private:
    const AccessRules &m_rights;
    const fs::path m_incoming;
    const std::uint64_t m_uploadLimit;
    std::map<std::string, std::string> m_fields;
    std::size_t m_fieldBytes = 0;
    // Name of the part whose content is arriving; content() gets bytes without a name and relies
    // on part() having been called first.
    std::string m_part;
    bool m_sawFile = false;
    std::optional<RequestError> m_refusal;
    std::ofstream m_file;
    std::uint64_t m_written = 0;
};

} // namespace

void addAnalysisRoutes(RouteTable &table, RouteContext &context)
{
    Service &service = context.service;
    const AccessRules rights = context.rights;
    const std::uint64_t uploadLimit = service.config().maxUploadBytes;

    // The upload: text fields first, then the volume, streamed to a file the server names. A refused body is read
    // on and dropped (within the body's limit), so the client hears the refusal; then the connection closes.
    table.add("POST", "/ai/upload/Record", [rights, &service, uploadLimit](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::optional<std::string> boundary =
                MultipartReader::boundaryOf(call.request.header("Content-Type").value_or(""));
            if (!boundary || !call.body)
                throw RequestError(400, "a multipart form is expected");
            const fs::path incoming = service.incomingPath();
            UploadForm form(rights, incoming, uploadLimit);
            MultipartReader reader(
                *boundary, [&](const MultipartPart &part) { return form.part(part); },
                [&](std::string_view data) { return form.content(data); });
            const bool read = call.body->read([&](std::string_view piece) {
                if (!reader.failed())
                    reader.feed(piece);
            });
            // Closed before the branches below remove the file or pass it on, so that an open file
            // does not block its removal on Windows.
            form.close();
            const auto discard = [&] {
                std::error_code ignored;
                fs::remove(incoming, ignored);
            };
            // The form's own refusal goes before the check for a cut or malformed body, because it
            // names the actual cause.
            if (form.refusal()) {
                discard();
                answer.close = true;
                throw *form.refusal();
            }
            // With the body read in full the form itself is at fault, hence 400; otherwise the
            // body says whether it was too large (413) or broken off (400).
            if (!read || !reader.finished()) {
                discard();
                answer.close = true;
                throw RequestError(read ? 400 : call.body->failureStatus(), "the upload was cut off or malformed");
            }
            // The body was read to its end here, so the connection can stay open.
            if (!form.sawFile()) {
                discard();
                throw RequestError(400, "the field \"image_file\" is missing");
            }
            MemberRow member;
            try {
                // Sending a volume can take long, and a token or member that passed at its start
                // may no longer hold, so the fields are checked again before a record is made.
                member = form.checkFields();
            } catch (...) {
                discard();
                throw;
            }
            const int number =
                service.addRecord(member.id, incoming, fieldOr(form.fields(), "date"), mmseScore(form.fields()));
            const std::optional<RecordRow> record = service.store().record(member.id, number);
            answerJson(answer, ordered_json{{"message", "record created"},
                                            {"record_count", number},
                                            {"actual_age", record ? record->actualAge : 0}});
        });
    });

    table.add("POST", "/ai/restore/{member}", [rights, &service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::map<std::string, std::string> form = formFields(call.request.body);
            const MemberRow member = rights.managedMember(fieldOr(form, "manager_token"), call.matches[0]);
            const int number = recordNumber(call.request.param("record_count"));
            // The query's number is the one used; the body may leave it out or repeat it, but
            // query 3 with body 4 is refused.
            if (form.count("record_count") && recordNumber(form.at("record_count")) != number)
                throw RequestError(400, "record_count differs between the query and the body");
            const SliceCounts counts = service.slice(member.id, number);
            ordered_json body{{"message", "slices stored"}};
            // kViews, kViewKeys and counts share one order; index v names the same view in all
            // three.
            for (std::size_t v = 0; v < kViews.size(); ++v)
                body[kViewKeys[v]] = counts[v];
            answerJson(answer, body);
        });
    });

    // The slice download carries no token: the client sends none.
    table.add("GET", "/ai/slice/all/{member}/{record:digits}", [&service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const auto stored = service.storedSlices(call.matches[0], recordNumber(call.matches[1]));
            if (!stored)
                throw RequestError(404, "no slices are stored for this record");
            // Shared between the copies of the lambda that std::function may make, so that they
            // advance the same writer; it lives until the answer drops its pieces.
            auto writer = std::make_shared<SliceAnswerWriter>(stored->folder, stored->counts, stored->hold);
            answer.status = 200;
            answer.contentType = kJsonType;
            answer.pieces = [writer] { return writer->next(); };
        });
    });

    table.add("POST", "/ai/{member}", [rights, &service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::map<std::string, std::string> form = formFields(call.request.body);
            const MemberRow member = rights.managedMember(fieldOr(form, "manager_token"), call.matches[0]);
            const int number = recordNumber(call.request.param("record_count"));
            const Estimate estimate = service.estimate(member.id, number);
            // riskScore stays in the answer as null when there is none. BPF is rounded to four
            // decimals: 0.78126 becomes 7812.6, then 7813, then 0.7813.
            answerJson(answer, ordered_json{{"brainAge", estimate.brainAge},
                                            {"riskScore", estimate.riskScore ? ordered_json(*estimate.riskScore)
                                                                             : ordered_json(nullptr)},
                                            {"BPF", std::round(estimate.parenchymalFraction * 10000) / 10000},
                                            {"method", estimate.method},
                                            {"note", kEstimateNote}});
        });
    });
}

} // namespace server
