#include "net/cloud/CloudHttp.h"

#include "net/cloud/CloudCommon.h"
#include "platform/FrontEndHost.h"
#include "platform/Utf8Text.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>

namespace quorvelle::cloud
{
bool CloudConfig::hasUsableAuth() const
{
    return authToken.isNotEmpty() && apiKey.isNotEmpty() && ! hasLineBreak (authToken) && ! hasLineBreak (apiKey);
}

juce::String CloudConfig::authHeaders() const
{
    return "Authorization: Bearer " + authToken + "\r\napikey: " + apiKey + "\r\n";
}

//==============================================================================
void TransferCanceller::cancel()
{
    const std::scoped_lock sl (lock);
    cancelled = true;
    if (current != nullptr)
        current->cancel();
}

bool TransferCanceller::isCancelled() const
{
    const std::scoped_lock sl (lock);
    return cancelled;
}

TransferCanceller::Scope::Scope (TransferCanceller& o, juce::WebInputStream& stream) : owner (o)
{
    const std::scoped_lock sl (owner.lock);
    owner.current = &stream;
    if (owner.cancelled)
        stream.cancel();
}

TransferCanceller::Scope::~Scope()
{
    const std::scoped_lock sl (owner.lock);
    owner.current = nullptr;
}

//==============================================================================
namespace
{
// Stops a POST body on its way once the transfer was cancelled.
struct CancelListener final : juce::WebInputStream::Listener
{
    explicit CancelListener (const TransferCanceller& c) : canceller (c) {}
    bool postDataSendProgress (juce::WebInputStream&, int, int) override { return ! canceller.isCancelled(); }
    const TransferCanceller& canceller;
};
} // namespace

bool runRequest (juce::URL url, bool post, const juce::String& headers, int timeoutMs, TransferCanceller& canceller,
                 const std::function<void (juce::WebInputStream&)>& onAnswer)
{
    juce::WebInputStream stream (url, post);
    url = juce::URL();
    stream.withExtraHeaders (headers).withConnectionTimeout (timeoutMs).withNumRedirectsToFollow (5);

    const TransferCanceller::Scope scope (canceller, stream);
    CancelListener listener (canceller);
    if (! stream.connect (&listener))
        return false;
    // A transfer that failed before any status line arrived has no answer; one that failed later
    // (a cut body) is an answer, and the reader tells it by `isError`.
    if (stream.isError() && stream.getStatusCode() <= 0)
        return false;
    if (canceller.isCancelled())
        return false;

    onAnswer (stream);
    return true;
}

namespace
{
struct StreamedUpload
{
    juce::InputStream& body;
    juce::int64 length = 0, sent = 0;
    int blockBytes = 65536;
    const std::function<void (juce::int64)>& onBlock;
    const TransferCanceller& canceller;
    bool readFailed = false;
    std::string answer;
};

size_t readBody (char* buffer, size_t size, size_t items, void* user)
{
    auto& upload = *static_cast<StreamedUpload*> (user);
    if (upload.canceller.isCancelled())
        return CURL_READFUNC_ABORT;
    const auto wanted = (int) juce::jmin ((juce::int64) (size * items), (juce::int64) upload.blockBytes, upload.length - upload.sent);
    if (wanted <= 0)
        return 0;
    const auto got = upload.body.read (buffer, wanted);
    if (got <= 0)
    {
        // The file ended or failed before the length announced: the request cannot be completed.
        upload.readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    upload.sent += got;
    if (upload.onBlock)
        upload.onBlock (upload.sent);
    return (size_t) got;
}

// Back to the start of the body, for a redirect.
int seekBody (void* user, curl_off_t offset, int origin)
{
    auto& upload = *static_cast<StreamedUpload*> (user);
    if (origin != SEEK_SET || ! upload.body.setPosition ((juce::int64) offset))
        return CURL_SEEKFUNC_CANTSEEK;
    upload.sent = (juce::int64) offset;
    return CURL_SEEKFUNC_OK;
}

size_t keepAnswer (char* data, size_t size, size_t items, void* user)
{
    static_cast<StreamedUpload*> (user)->answer.append (data, size * items);
    return size * items;
}

// Called at least once a second while the transfer runs: non-zero ends it.
int checkCancelled (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<StreamedUpload*> (user)->canceller.isCancelled() ? 1 : 0;
}

struct HeaderListDeleter
{
    void operator() (curl_slist* list) const { curl_slist_free_all (list); }
};
} // namespace

StreamedPost postStream (const juce::String& url, const juce::String& headers, juce::InputStream& body, juce::int64 length,
                         int timeoutMs, TransferCanceller& canceller, int blockBytes,
                         const std::function<void (juce::int64)>& onBlock, int& status, juce::String& answerText)
{
    status = 0;
    answerText = {};
    if (canceller.isCancelled())
        return StreamedPost::noAnswer;

    std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> curl (curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr)
        return StreamedPost::noAnswer;

    std::unique_ptr<curl_slist, HeaderListDeleter> headerList;
    const auto append = [&headerList] (const juce::String& line)
    {
        if (auto* grown = curl_slist_append (headerList.get(), line.toRawUTF8()))
        {
            (void) headerList.release();
            headerList.reset (grown);
        }
    };
    for (const auto& line : juce::StringArray::fromLines (headers))
        if (line.isNotEmpty())
            append (line);
    // The body goes at once: no round trip waiting for "100 Continue".
    append ("Expect:");

    StreamedUpload upload { body, length, 0, blockBytes, onBlock, canceller, false, {} };
    const auto timeoutSeconds = (long) ((juce::jmax (1, timeoutMs) + 999) / 1000);
    const auto urlText = url.toStdString();
    auto* handle = curl.get();
    curl_easy_setopt (handle, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt (handle, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt (handle, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
    curl_easy_setopt (handle, CURLOPT_POST, 1L);
    curl_easy_setopt (handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) length);
    curl_easy_setopt (handle, CURLOPT_UPLOAD_BUFFERSIZE, (long) blockBytes);
    curl_easy_setopt (handle, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt (handle, CURLOPT_READDATA, &upload);
    curl_easy_setopt (handle, CURLOPT_SEEKFUNCTION, &seekBody);
    curl_easy_setopt (handle, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, &keepAnswer);
    curl_easy_setopt (handle, CURLOPT_WRITEDATA, &upload);
    curl_easy_setopt (handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (handle, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
    curl_easy_setopt (handle, CURLOPT_XFERINFODATA, &upload);
    curl_easy_setopt (handle, CURLOPT_HTTPHEADER, headerList.get());

    const auto result = curl_easy_perform (handle);
    if (upload.readFailed)
        return StreamedPost::unreadable;
    if (canceller.isCancelled())
        return StreamedPost::noAnswer;

    long code = 0;
    curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &code);
    // A transfer that failed before any status line arrived has no answer; one that failed later
    // (a cut answer, or an answer given before the whole body was taken) is an answer. A redirect
    // whose target could not be reached (or one redirect too many) left no answer either.
    if (code <= 0 || (result != CURLE_OK && code >= 300 && code <= 399))
        return StreamedPost::noAnswer;
    status = (int) code;
    answerText = platform::textFromBytes (upload.answer);
    return StreamedPost::answered;
}

juce::String readAnswerText (juce::WebInputStream& stream)
{
    juce::MemoryOutputStream bytes;
    char buffer[16384];
    for (;;)
    {
        const auto got = stream.read (buffer, (int) sizeof (buffer));
        if (got <= 0)
            break;
        bytes.write (buffer, (size_t) got);
    }
    return platform::textFromBytes (std::string_view (static_cast<const char*> (bytes.getData()), bytes.getDataSize()));
}

juce::String oneLineJson (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

bool postJson (const CloudConfig& config, const juce::String& url, const juce::var& body, JsonAnswer& answer, juce::String& error,
               TransferCanceller& canceller)
{
    if (! config.hasUsableAuth())
    {
        error = "missing_auth";
        return false;
    }

    // Through the same client as the uploads: JUCE's own waits 100 ms before each connection.
    const auto text = oneLineJson (body);
    juce::MemoryInputStream bodyStream (text.toRawUTF8(), text.getNumBytesAsUTF8(), false);
    const auto headers = config.authHeaders() + "Content-Type: application/json\r\nAccept: application/json\r\n";

    juce::String answerText;
    int status = 0;
    if (postStream (url, headers, bodyStream, (juce::int64) bodyStream.getTotalLength(), 30000, canceller, 65536, {}, status, answerText)
        != StreamedPost::answered)
    {
        error = "connection_failed";
        return false;
    }

    answer.status = status;
    answer.body = juce::var();
    if (answerText.isNotEmpty())
    {
        // Parsed strictly (JUCE's own parser overflows on an integer literal of more than 18
        // digits), within the caps of a front end's messages: the parser's cost grows with the
        // square of an object's members, and no answer of the back end comes near them.
        const auto utf8 = answerText.toRawUTF8();
        if (auto parsed = platform::parseBoundedJson (std::string_view (utf8, std::strlen (utf8)), 512, platform::maxJsonObjectMembers,
                                                      platform::maxJsonArrayElements))
            answer.body = *parsed;
        else
            juce::Logger::writeToLog ("[CloudHttp] answer of " + juce::String ((juce::int64) std::strlen (utf8))
                                      + " bytes not read: not JSON, or nested or sized past the caps");
        if (answer.body.isArray() && answer.body.size() > 0)
        {
            const auto first = answer.body[0]; // a copy: assigning the element itself would free it first
            answer.body = first;
        }
    }
    return true;
}

bool postJsonExpectingSuccess (const CloudConfig& config, const juce::String& url, const juce::var& body, JsonAnswer& answer,
                               juce::String& error, TransferCanceller& canceller)
{
    if (! postJson (config, url, body, answer, error, canceller))
        return false;
    if (answer.status >= 400)
    {
        error = "HTTP " + juce::String (answer.status) + ": " + oneLineJson (answer.body);
        return false;
    }
    return true;
}
} // namespace quorvelle::cloud
