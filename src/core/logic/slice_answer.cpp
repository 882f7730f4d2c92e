#include "slice_answer.h"

#include "logic/base64.h"
#include "models/slice_set.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace {

using Json = nlohmann::json;

// Follows the events of the JSON reader: depth 1 is the top-level object, depth 2 the value of one of its keys.
// A view's array is read element by element; everything else below the top level is only counted in depth.
class AnswerReader final : public nlohmann::json_sax<Json> {
public:
    explicit AnswerReader(SliceAnswer &answer) : m_answer(answer) {}

    // What made the reader stop, when it was the answer's shape and not its JSON.
    const std::string &shapeError() const { return m_error; }

    bool null() override { return scalar(true); }
    bool boolean(bool) override { return scalar(false); }
    bool number_integer(number_integer_t) override { return scalar(false); }
    bool number_unsigned(number_unsigned_t) override { return scalar(false); }
    bool number_float(number_float_t, const string_t &) override { return scalar(false); }
    bool binary(binary_t &) override { return scalar(false); }

    bool string(string_t &text) override
    {
        if (m_depth == 2 && m_inView) {
            auto decoded = base64::decodeStrict(text);
            if (!decoded)
                return fail("slice " + std::to_string(currentList().size()) + " of \"" + viewName() +
                            "\" is not valid Base64");
            currentList().append(std::move(*decoded));
            return true;
        }
        return scalar(false);
    }

    bool start_object(std::size_t) override
    {
        if (m_depth == 0) {
            m_depth = 1;
            return true;
        }
        if (!nestedValue())
            return false;
        return enter();
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }

    bool key(string_t &name) override
    {
        if (m_depth != 1)
            return true;
        m_view = -1;
        const QList<QString> &keys = SliceSet::viewKeys();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (keys[i].toStdString() == name) {
                m_view = i;
                break;
            }
        }
        if (m_view >= 0) {
            if (m_seen[m_view])
                return fail("the slice view \"" + name + "\" appears twice");
            m_seen[m_view] = true;
        }
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (m_depth == 0)
            return fail("the slice answer is not a JSON object");
        if (m_depth == 1 && m_view >= 0) {
            m_inView = true;
            ++m_depth;
            return true;
        }
        if (!nestedValue())
            return false;
        return enter();
    }
    bool end_array() override
    {
        if (m_depth == 2)
            m_inView = false;
        --m_depth;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
    {
        throw std::runtime_error(error.what());
    }

private:
    // A value that is neither an array nor an object. null is the one other value a view may have.
    bool scalar(bool isNull)
    {
        if (m_depth == 0)
            return fail("the slice answer is not a JSON object");
        if (m_depth == 1 && m_view >= 0 && isNull)
            return true; // a view without slices
        return nestedValue();
    }

    // A value met below the top-level object: wrong inside a view, ignored elsewhere.
    bool nestedValue()
    {
        if (m_depth == 1 && m_view >= 0)
            return fail("the slice view \"" + viewName() + "\" is not a list");
        if (m_depth == 2 && m_inView)
            return fail("slice " + std::to_string(currentList().size()) + " of \"" + viewName() + "\" is not a string");
        return true;
    }

    bool enter()
    {
        // No answer nests deeply; refusing early keeps a hostile one from costing more than its reading.
        constexpr int kMaxDepth = 256;
        if (++m_depth > kMaxDepth)
            return fail("the answer nests deeper than 256 levels");
        return true;
    }

    bool fail(std::string what)
    {
        m_error = std::move(what);
        return false;
    }

    QList<QByteArray> &currentList() { return m_answer.views[m_view]; }
    std::string viewName() const { return SliceSet::viewKeys()[m_view].toStdString(); }

    SliceAnswer &m_answer;
    std::string m_error;
    int m_depth = 0;
    qsizetype m_view = -1; // the view key of the member being read at depth 1, or -1
    bool m_inView = false;
    bool m_seen[6] = {};
};

} // namespace

qsizetype SliceAnswer::imageCount() const
{
    qsizetype count = 0;
    for (const auto &view : views)
        count += view.size();
    return count;
}

SliceAnswer readSliceAnswer(const QByteArray &body)
{
    SliceAnswer answer;
    answer.views.resize(SliceSet::viewKeys().size());
    AnswerReader reader(answer);
    // nlohmann::json rejects malformed UTF-8, control characters, bad escapes and lone surrogates inside strings,
    // and anything after the top-level value.
    if (!Json::sax_parse(body.constBegin(), body.constEnd(), &reader))
        throw std::runtime_error(reader.shapeError());
    return answer;
}
