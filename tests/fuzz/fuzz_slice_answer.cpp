// The slice answer, read as the client reads it: the strict reader of our own, then each image decoded as the
// record's folder gets it. nlohmann::json's parser judges the reader: it must accept exactly the JSON texts
// nlohmann accepts that nest at most 256 levels, are shaped as a slice answer and hold strict Base64 images,
// and give each image the bytes Qt's Base64 decoder gives.

#include "fuzz_support.h"
#include "logic/slice_answer.h"
#include "models/slice_set.h"
#include "storage/png_reader.h"
#include "storage/slice_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kViews = 6;

// Strict standard Base64: groups of four from the alphabet, "=" only as the padding of the last group, and the
// bits the padding leaves unused zero.
bool isStrictBase64(const std::string &text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (alphabet.find(text[i]) == std::string::npos)
            return false;
    }
    if (padding == 0)
        return true;
    const std::size_t last = alphabet.find(text[text.size() - 1 - padding]);
    return padding == 2 ? (last & 0x0f) == 0 : (last & 0x03) == 0;
}

int viewIndex(const std::string &name)
{
    const QStringList &keys = SliceSet::viewKeys();
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (keys[i].toStdString() == name)
            return int(i);
    }
    return -1;
}

// Follows nlohmann's events and notes the answer's shape: the top level an object, each view key at most once
// with null or a list of strings as its value, and how deep the containers go.
class Judge final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool shaped = true;
    bool overflow = false; // a number beyond double's range: nlohmann refuses it, JSON's grammar does not
    int maxDepth = 0;
    std::array<std::vector<std::string>, kViews> images;

    bool null() override { return scalar(Null, nullptr); }
    bool boolean(bool) override { return scalar(Other, nullptr); }
    bool number_integer(number_integer_t) override { return scalar(Other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Other, nullptr); }
    bool number_float(number_float_t, const string_t &) override { return scalar(Other, nullptr); }
    bool string(string_t &text) override { return scalar(Text, &text); }
    bool binary(binary_t &) override { return scalar(Other, nullptr); }
    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool key(string_t &name) override
    {
        if (m_depth != 1)
            return true;
        m_pending = viewIndex(name);
        if (m_pending >= 0) {
            shaped = shaped && !m_seen[std::size_t(m_pending)];
            m_seen[std::size_t(m_pending)] = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
    {
        overflow = error.id == 406;
        return false;
    }

private:
    enum Kind { Null, Text, Other };

    bool scalar(Kind kind, const std::string *text)
    {
        if (m_depth == 0) {
            shaped = false;
        } else if (m_depth == 1 && m_pending >= 0) {
            shaped = shaped && kind == Null;
            m_pending = -1;
        } else if (m_depth == 2 && m_view >= 0) {
            if (kind == Text)
                images[std::size_t(m_view)].push_back(*text);
            else
                shaped = false;
        }
        return true;
    }
    bool open(bool array)
    {
        if (m_depth == 0) {
            shaped = shaped && !array;
        } else if (m_depth == 1 && m_pending >= 0) {
            if (array)
                m_view = m_pending;
            else
                shaped = false;
            m_pending = -1;
        } else if (m_depth == 2 && m_view >= 0) {
            shaped = false;
        }
        maxDepth = std::max(maxDepth, ++m_depth);
        return true;
    }
    bool close()
    {
        if (--m_depth == 1)
            m_view = -1;
        return true;
    }

    int m_depth = 0;
    int m_pending = -1; // the view whose value comes next
    int m_view = -1;    // the view whose list is being read
    std::array<bool, kViews> m_seen{};
};

// The images as the record's folder gets them: the quick reader where it takes the PNG, Qt's reader otherwise.
void decodeImages(const SliceAnswer &answer)
{
    for (qsizetype view = 0; view < answer.views.size(); ++view) {
        const bool heatMap = SliceSet::viewKeys()[view].startsWith(QStringLiteral("gradCAM_"));
        for (const QByteArray &bytes : answer.views[view]) {
            const QImage image = SliceStore::decodeImage(bytes, heatMap);
            if (heatMap && !image.isNull())
                fuzz::expect(image.depth() == 32, "a heat-map that is not 32-bit");
            if (const std::optional<png::Layout> layout = png::layoutOf(bytes); layout && !image.isNull())
                fuzz::expect(image.width() == layout->width && image.height() == layout->height,
                             "an image whose size is not its header's");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = fuzz::bodyOf(data, size);
    std::optional<SliceAnswer> answer;
    try {
        answer = readSliceAnswer(body);
    } catch (const std::runtime_error &) {
    }

    Judge judge;
    const bool parsed = nlohmann::json::sax_parse(body.constBegin(), body.constEnd(), &judge);
    if (judge.overflow)
        return 0; // nlohmann stopped at the number: no verdict on the rest
    // nlohmann takes a NUL byte for the end of its input; JSON has no place for one outside strings, nor in them.
    bool expected = parsed && !body.contains('\0') && judge.shaped && judge.maxDepth <= 256;
    for (std::size_t view = 0; expected && view < kViews; ++view)
        expected = std::all_of(judge.images[view].begin(), judge.images[view].end(), isStrictBase64);
    fuzz::expect(answer.has_value() == expected, "the slice reader and nlohmann disagree on a slice answer");
    if (!answer)
        return 0;

    fuzz::expect(answer->views.size() == qsizetype(kViews), "a slice answer without its six views");
    for (std::size_t view = 0; view < kViews; ++view) {
        const QList<QByteArray> &images = answer->views[qsizetype(view)];
        fuzz::expect(images.size() == qsizetype(judge.images[view].size()), "a view lost or gained images");
        for (qsizetype i = 0; i < images.size(); ++i)
            fuzz::expect(images[i] == QByteArray::fromBase64(QByteArray::fromStdString(judge.images[view][i])),
                         "an image decoded to other bytes than Qt's Base64 decoder gives");
    }
    decodeImages(*answer);
    return 0;
}
