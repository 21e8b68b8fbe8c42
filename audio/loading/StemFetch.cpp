// The fetch of a stem's bytes over libcurl's multi interface, so that this thread waits on the
// socket at most `stemFetch::turnMs` at a time and sees its stop, the speed floor and the memory
// claim between waits, whatever the server sends.
#include "audio/loading/StemFetch.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/RunningTime.h"
#include "audio/loading/StemReaders.h"
#include "platform/Utf8Text.h"
#include "platform/wire/HttpRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle
{
namespace
{
juce::String mib (juce::int64 bytes) { return juce::String ((double) bytes / 1048576.0, 1) + " MiB"; }

// What the transfer keeps: the bytes, the claims that cover them, and why it was cut.
struct Transfer
{
    CURL* curl = nullptr;
    juce::MemoryBlock bytes;
    juce::int64 used = 0;
    std::vector<DecodeClaim> claims;
    juce::int64 claimed = 0;
    bool sizeTaken = false;
    juce::String refusal;
    // The Location of the answer's head so far, and whether its head ended as a redirect.
    std::string location;
    bool redirected = false;

    // Claims up to `needed` bytes in all: exactly that much for a known size, else a step that
    // doubles what is held (at least `claimStepBytes`), so that few claims cover a long answer.
    bool claimUpTo (juce::int64 needed, bool exact)
    {
        if (needed <= claimed)
            return true;
        if (needed > stemFetch::maxBytes)
        {
            refusal = mib (needed) + " or more, past the " + mib (stemFetch::maxBytes) + " a fetched stem may hold";
            return false;
        }
        const auto target = exact ? needed : std::min (stemFetch::maxBytes, std::max (needed, claimed + std::max (stemFetch::claimStepBytes, claimed)));
        auto claim = claimDecodeMemory (target - claimed);
        if (! claim.isAdmitted())
        {
            refusal = claim.refusal();
            return false;
        }
        claims.push_back (std::move (claim));
        claimed = target;
        return true;
    }

    // The answer's size, once its head is in: claimed whole when the server gives it. False cuts
    // the transfer.
    bool takeSize()
    {
        sizeTaken = true;
        curl_off_t size = -1;
        if (curl_easy_getinfo (curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
            return true;
        if (! claimUpTo ((juce::int64) size, true))
            return false;
        bytes.ensureSize ((size_t) size, false);
        return true;
    }

    // The bytes that arrived: claimed, then kept. False cuts the transfer.
    bool take (const char* data, size_t length)
    {
        if (! sizeTaken && ! takeSize())
            return false;
        const auto needed = used + (juce::int64) length;
        if (! claimUpTo (needed, false))
            return false;
        if ((juce::int64) bytes.getSize() < needed)
            bytes.ensureSize ((size_t) std::min (claimed, std::max (needed, 2 * (juce::int64) bytes.getSize())), false);
        std::memcpy (static_cast<char*> (bytes.getData()) + used, data, length);
        used = needed;
        giveBack ((juce::int64) length);
        return true;
    }

    // Bytes just written are resident: the system counts them from now on, so their part of the
    // claims goes (a byte is never counted both as claimed and as used).
    void giveBack (juce::int64 written)
    {
        for (auto& claim : claims)
        {
            if (written <= 0)
                break;
            const auto part = std::min<juce::int64> (written, claim.heldBytes());
            claim.releasePart (part);
            written -= part;
        }
    }
};

size_t onReceived (char* data, size_t, size_t length, void* user)
{
    auto& transfer = *static_cast<Transfer*> (user);
    return transfer.take (data, length) ? length : 0;
}

// The value of a head line `name: value` (the name in any case), trimmed.
std::optional<std::string_view> headValue (std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':' || ! platform::wire::equalsIgnoringAsciiCase (line.substr (0, name.size()), name))
        return std::nullopt;
    return platform::wire::trimmed (line.substr (name.size() + 1));
}

// The first coding of a Transfer-Encoding list that is not "chunked" (the only one taken: any
// other would be decoded into far more bytes than were sent), or none.
std::optional<std::string_view> foreignCoding (std::string_view codings)
{
    for (;;)
    {
        const auto comma = codings.find (',');
        const auto coding = platform::wire::trimmed (codings.substr (0, comma));
        if (! coding.empty() && ! platform::wire::equalsIgnoringAsciiCase (coding, "chunked"))
            return coding;
        if (comma == std::string_view::npos)
            return std::nullopt;
        codings.remove_prefix (comma + 1);
    }
}

// Each line of a head. A status line starts a new head; a Transfer-Encoding other than chunked
// cuts the transfer; the empty line that ends a redirect's head (a 3xx with a Location) cuts it
// too, before any of its body, so that the target is checked before it is asked, and so does the
// one that ends a 3xx without a Location (refused); the one that ends the head of a 2xx answer lets
// the size be claimed before any of the body arrives.
size_t onHeadLine (char* data, size_t, size_t length, void* user)
{
    auto& transfer = *static_cast<Transfer*> (user);
    const std::string_view line (data, length);
    if (line.rfind ("HTTP/", 0) == 0)
    {
        transfer.location.clear();
        return length;
    }
    if (const auto codings = headValue (line, "Transfer-Encoding"))
    {
        if (const auto coding = foreignCoding (*codings))
        {
            transfer.refusal = "the answer's transfer coding \"" + platform::textFromBytes (coding->substr (0, 64)) + "\" is not chunked";
            return 0;
        }
        return length;
    }
    if (const auto location = headValue (line, "Location"))
    {
        transfer.location = std::string (*location);
        return length;
    }
    if (length > 2 || transfer.sizeTaken)
        return length;
    long status = 0;
    curl_easy_getinfo (transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && ! transfer.location.empty())
    {
        transfer.redirected = true;
        return 0;
    }
    // An interim answer (1xx) is followed by the real one; an error (4xx, 5xx) is the client's to
    // report. Any other answer but a success is no stem: a 3xx that names nowhere to go is refused
    // before its body is read.
    if (status < 200 || status >= 400)
        return length;
    if (status >= 300)
    {
        transfer.refusal = "the server answered " + juce::String (status) + " without a Location to follow";
        return 0;
    }
    return transfer.takeSize() ? length : 0;
}

// The bytes that arrived by the running time of each sample, kept for one window of the floor.
class SpeedFloor
{
public:
    // False once a whole window has passed with fewer bytes than the floor.
    bool holds (double elapsedMs, juce::int64 total)
    {
        if (samples.empty() || elapsedMs - samples.back().first >= sampleEveryMs)
            samples.emplace_back (elapsedMs, total);
        // The first sample kept is the last one at or before the window's start.
        while (samples.size() > 1 && samples[1].first <= elapsedMs - stemFetch::floorWindowMs)
            samples.pop_front();
        if (elapsedMs < stemFetch::floorWindowMs)
            return true;
        inWindow = total - samples.front().second;
        return inWindow >= stemFetch::floorBytes;
    }

    juce::int64 bytesInWindow() const noexcept { return inWindow; }

private:
    static constexpr double sampleEveryMs = 100.0;
    std::deque<std::pair<double, juce::int64>> samples;
    juce::int64 inWindow = 0;
};

juce::String curlText (CURLcode code) { return platform::textFromCString (curl_easy_strerror (code)); }

// The url a redirect's Location leads to from `from`, resolved the way the client resolves it
// (relative to `from`); empty when it is no url.
std::string redirectTarget (const std::string& from, const std::string& location)
{
    std::unique_ptr<CURLU, decltype (&curl_url_cleanup)> url (curl_url(), &curl_url_cleanup);
    if (url == nullptr || curl_url_set (url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK
        || curl_url_set (url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return {};
    char* text = nullptr;
    if (curl_url_get (url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
        return {};
    std::string target (text);
    curl_free (text);
    return target;
}

juce::String notAdmitted (const juce::String& url)
{
    return url + " is not http://localhost, https://localhost or http://127.0.0.1";
}
} // namespace

StemFetchResult fetchStemBytes (const juce::String& url, int connectionTimeoutMs, const std::function<bool()>& shouldStop)
{
    StemFetchResult result;
    const auto fail = [&result] (StemFetchResult::End end, const juce::String& why)
    {
        result.end = end;
        result.why = why;
        return std::move (result);
    };

    // Every url asked, the first and each redirect's target, is checked before any byte goes to it.
    if (! isAdmittedLoopbackUrl (url))
        return fail (StemFetchResult::End::failed, "fetch refused: " + notAdmitted (url));

    std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> easy (curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype (&curl_multi_cleanup)> multi (curl_multi_init(), &curl_multi_cleanup);
    if (easy == nullptr || multi == nullptr)
        return fail (StemFetchResult::End::failed, "no HTTP client");

    Transfer transfer;
    transfer.curl = easy.get();
    auto target = url.toStdString();
    curl_easy_setopt (easy.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt (easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, each target checked first, never by the client.
    curl_easy_setopt (easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy from the environment: the request goes to the loopback url itself.
    curl_easy_setopt (easy.get(), CURLOPT_PROXY, "");
    // No content or transfer coding is asked for, and none but chunked is decoded (the head refuses
    // any other transfer coding).
    curl_easy_setopt (easy.get(), CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt (easy.get(), CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt (easy.get(), CURLOPT_TRANSFER_ENCODING, 0L);
    curl_easy_setopt (easy.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt (easy.get(), CURLOPT_NOSIGNAL, 1L);
    if (connectionTimeoutMs > 0)
        curl_easy_setopt (easy.get(), CURLOPT_CONNECTTIMEOUT_MS, (long) connectionTimeoutMs);
    curl_easy_setopt (easy.get(), CURLOPT_WRITEFUNCTION, &onReceived);
    curl_easy_setopt (easy.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt (easy.get(), CURLOPT_HEADERFUNCTION, &onHeadLine);
    curl_easy_setopt (easy.get(), CURLOPT_HEADERDATA, &transfer);
    if (curl_multi_add_handle (multi.get(), easy.get()) != CURLM_OK)
        return fail (StemFetchResult::End::failed, "no HTTP client");
    // The handle leaves the multi handle before either is cleaned up, however the fetch ends.
    struct Detach
    {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle (multi, easy); }
    } detach { multi.get(), easy.get() };
    int redirects = 0;

    RunningTime running ((double) stemFetch::turnMs);
    SpeedFloor floor;
    for (;;)
    {
        if (shouldStop != nullptr && shouldStop())
            return fail (StemFetchResult::End::stopped, "stopped");

        int active = 0;
        if (curl_multi_perform (multi.get(), &active) != CURLM_OK)
            return fail (StemFetchResult::End::failed, "the HTTP client failed");

        int queued = 0;
        if (const auto* message = curl_multi_info_read (multi.get(), &queued); message != nullptr && message->msg == CURLMSG_DONE)
        {
            if (transfer.redirected)
            {
                const auto next = redirectTarget (target, transfer.location);
                if (++redirects > stemFetch::maxRedirects)
                    return fail (StemFetchResult::End::failed, "redirect refused: more than " + juce::String (stemFetch::maxRedirects) + " redirects");
                if (next.empty())
                    return fail (StemFetchResult::End::failed, "redirect refused: " + platform::textFromBytes (transfer.location) + " is no url");
                if (const auto nextText = platform::textFromBytes (next); ! isAdmittedLoopbackUrl (nextText))
                    return fail (StemFetchResult::End::failed, "redirect refused: " + notAdmitted (nextText));
                curl_multi_remove_handle (multi.get(), easy.get());
                target = next;
                transfer.redirected = false;
                transfer.location.clear();
                curl_easy_setopt (easy.get(), CURLOPT_URL, target.c_str());
                if (curl_multi_add_handle (multi.get(), easy.get()) != CURLM_OK)
                    return fail (StemFetchResult::End::failed, "no HTTP client");
                continue;
            }
            const auto code = message->data.result;
            long status = 0;
            curl_easy_getinfo (easy.get(), CURLINFO_RESPONSE_CODE, &status);
            // Only a success is a stem, whatever else the client took for a whole answer.
            if (code == CURLE_OK && (status < 200 || status >= 300))
                return fail (StemFetchResult::End::failed, "the server answered " + juce::String (status));
            if (code == CURLE_OK)
            {
                transfer.bytes.setSize ((size_t) transfer.used);
                result.end = StemFetchResult::End::fetched;
                result.bytes = std::move (transfer.bytes);
                return result;
            }
            if (transfer.refusal.isNotEmpty())
                return fail (StemFetchResult::End::failed, "fetch refused: " + transfer.refusal);
            if (code == CURLE_HTTP_RETURNED_ERROR)
                return fail (StemFetchResult::End::failed, "the server answered " + juce::String (status));
            return fail (status == 0 ? StemFetchResult::End::noAnswer : StemFetchResult::End::failed, curlText (code));
        }

        running.tick();
        if (! floor.holds (running.elapsed(), transfer.used))
            return fail (StemFetchResult::End::failed, "fetch too slow: " + juce::String (floor.bytesInWindow()) + " bytes in the last "
                                                           + juce::String (stemFetch::floorWindowMs / 1000.0, 0) + " s, under "
                                                           + juce::String ((double) stemFetch::floorBytes / 1024.0 / (stemFetch::floorWindowMs / 1000.0), 0)
                                                           + " KiB/s");
        curl_multi_poll (multi.get(), nullptr, 0, stemFetch::turnMs, nullptr);
    }
}
} // namespace quorvelle
