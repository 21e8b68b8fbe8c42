/*
 * Finds, fetches and stages program updates behind a C interface, and starts a helper that swaps
 * them in. The calls go in order: a manager is made for a checked feed, the check reads
 * release.json and compares versions, the download hashes the package and unpacks it into a
 * staging folder, and the apply call hands over to the helper. A failing step leaves its text in
 * lastError, which belongs to the thread, so it must be read on the thread that made the call. A
 * lock file beside the install keeps a download and an apply from overlapping, across processes
 * too.
 */
#include "platform/UpdateLibrary.h"

#include "platform/CheckedWrite.h"
#include "platform/FrontEndHost.h"
#include "platform/StreamHash.h"
#include "platform/UpdateSwap.h"
#include "platform/Utf8Text.h"

#include <curl/curl.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvelle::platform
{
namespace
{
constexpr juce::int64 manifestCap = 1 << 20;
// A release manifest is one flat object of a few keys.
constexpr int manifestMaxDepth = 64, manifestMaxMembers = 1000, manifestMaxElements = 10000;
constexpr int chunkBytes = 1 << 20;
constexpr const char* programName = "quorvelle";
constexpr const char* helperName = "quorvelle-update";

// A later success does not clear the text, so it means something only right after a call that
// failed.
thread_local std::string lastError;

// Returns false in every case, so that a caller can set the text and leave in one statement.
bool fail (const std::string& text)
{
    lastError = text;
    return false;
}

bool fail (const juce::String& text) { return fail (text.toStdString()); }

// The state behind the opaque handle: made by qvu_new_update_manager, owned by the caller and
// deleted by qvu_free_update_manager.
struct Manager
{
    juce::String feed; // without a trailing "/"
    bool isFolder = false;
    juce::File install;
    juce::String currentVersion;
};

// Allocated with malloc because releaseUpdateInfo() gives these texts back with free; the two must
// change together. The extra byte takes the terminator along.
char* copyText (const juce::String& text)
{
    const auto* utf8 = text.toRawUTF8();
    const auto length = std::strlen (utf8);
    auto* copy = static_cast<char*> (std::malloc (length + 1));
    std::memcpy (copy, utf8, length + 1);
    return copy;
}


// Takes groups of digits parted by single dots: "1.10.2" gives 1, 10, 2, while "v1", "1..2", "1."
// and "1.0-beta" fail. On failure `parts` may already hold the groups read so far.
bool parseVersion (const char* text, std::vector<unsigned long long>& parts)
{
    if (text == nullptr || *text == 0)
        return false;
    unsigned long long value = 0;
    bool digits = false;
    for (const char* c = text;; ++c)
    {
        if (*c >= '0' && *c <= '9')
        {
            // Checked before the multiplication: up to this bound, value * 10 + 9 still fits in 64
            // bits, so the number cannot wrap to a small one.
            if (value > (~0ull - 9) / 10)
                return false;
            value = value * 10 + (unsigned) (*c - '0');
            digits = true;
        }
        else if (*c == '.' || *c == 0)
        {
            if (! digits)
                return false;
            parts.push_back (value);
            value = 0;
            digits = false;
            if (*c == 0)
                return true;
        }
        else
            return false;
    }
}

// A package name is one plain file name under the feed.
bool isPlainFileName (const juce::String& name)
{
    // With no slash, no backslash and no "..", the name cannot lead to another folder, and the
    // characters left need no escaping when fetch() puts it into a URL.
    return name.isNotEmpty() && name.length() <= 255 && ! name.contains ("..")
           && name.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-");
}

bool isLoopbackHost (const juce::String& host)
{
    if (host.equalsIgnoreCase ("localhost") || host == "[::1]")
        return true;
    const auto parts = juce::StringArray::fromTokens (host, ".", "");
    if (parts.size() != 4 || parts[0] != "127")
        return false;
    // The length is checked before the value is read, so a long run of digits cannot overflow the
    // conversion.
    for (const auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789") || part.getIntValue() > 255)
            return false;
    return true;
}

juce::String folderOfFeed (const juce::String& feed)
{
    if (feed.startsWithIgnoreCase ("file://"))
        return juce::URL (feed).getLocalFile().getFullPathName();
    return feed;
}

using Sink = std::function<bool (const char*, size_t)>;

// What onReceived() gets back from libcurl as its user pointer. `refused` tells a stop of our own
// from a network error; the sink is held by reference and must outlive the transfer.
struct Transfer
{
    const Sink& sink;
    juce::int64 cap;
    juce::int64 total = 0;
    bool refused = false;
};

// libcurl calls this for each piece of the body. The unnamed parameter is the element size, which
// is always 1, so `length` is in bytes. Returning another number than `length` makes libcurl end
// the transfer with a write error.
size_t onReceived (char* data, size_t, size_t length, void* user)
{
    auto& transfer = *static_cast<Transfer*> (user);
    transfer.total += (juce::int64) length;
    // Tested before the sink sees the piece: with a cap of 100 and 90 bytes taken, a piece of 20
    // is refused whole and nothing past the cap is written.
    if (transfer.total > transfer.cap)
    {
        transfer.refused = true;
        return 0;
    }
    if (! transfer.sink (data, length))
    {
        transfer.refused = true;
        return 0;
    }
    return length;
}

// Fetches over HTTP(S) with libcurl: no redirects, only http and https, a stalled transfer ends.
bool fetchUrl (const juce::String& url, const juce::String& name, juce::int64 cap, const Sink& sink)
{
    std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> curl (curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr)
        return fail (juce::String ("no HTTP client"));
    Transfer transfer { sink, cap };
    const auto urlText = url.toStdString();
    curl_easy_setopt (curl.get(), CURLOPT_URL, urlText.c_str());
    curl_easy_setopt (curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead to a host that isAcceptedFeed() never saw. With following off, a 3xx
    // answer ends at the status check below.
    curl_easy_setopt (curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt (curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // Ends a transfer that stays under one byte a second for 60 seconds. There is no limit on the
    // whole duration, so a slow but moving download goes on.
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt (curl.get(), CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEFUNCTION, &onReceived);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEDATA, &transfer);
    const auto result = curl_easy_perform (curl.get());
    long status = 0;
    curl_easy_getinfo (curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Looked at before the result, which would only be a general write error here. When the sink
    // stopped the transfer, the text it may have set is kept.
    if (transfer.refused)
        return transfer.total > cap ? fail (name + " is larger than expected") : false;
    if (result != CURLE_OK)
        return fail ("cannot fetch " + url + ": " + textFromCString (curl_easy_strerror (result)));
    // By now the body of such an answer has already gone to the sink, so a caller must throw away
    // what it received when this returns false.
    if (status != 200)
        return fail (url + " answered " + juce::String (status));
    return true;
}

// Streams `name` under the feed into `sink` (false from it stops). At most `cap` bytes.
bool fetch (const Manager& manager, const juce::String& name, juce::int64 cap, const Sink& sink)
{
    // `name` is joined to the feed unchecked: it has to be a constant or have passed
    // isPlainFileName() before.
    if (! manager.isFolder)
        return fetchUrl (manager.feed + "/" + name, name, cap, sink);

    const auto file = juce::File (folderOfFeed (manager.feed)).getChildFile (name);
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return fail ("cannot open " + file.getFullPathName());
    std::vector<char> buffer (chunkBytes);
    juce::int64 total = 0;
    for (;;)
    {
        const int got = in.read (buffer.data(), chunkBytes);
        if (got < 0)
            return fail ("reading " + name + " failed");
        if (got == 0)
            return true;
        total += got;
        if (total > cap)
            return fail (name + " is larger than expected");
        if (! sink (buffer.data(), (size_t) got))
            return false;
    }
}

// Holds the lock file beside the install folder while a download or an apply runs.
struct UpdateLock
{
    // Does not wait: held() is false at once when another holder has the lock, and also when the
    // file cannot be opened.
    explicit UpdateLock (const juce::File& install)
    {
        const auto path = install.getFullPathName() + ".update.lock";
        fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) != 0)
        {
            ::close (fd);
            fd = -1;
        }
    }
    ~UpdateLock()
    {
        // Closes without an explicit unlock and leaves the file in place. A flock lasts until the
        // last descriptor of the same open is closed, so a helper that inherited it keeps the
        // lock; LOCK_UN would take it from the helper as well.
        if (fd >= 0)
            ::close (fd);
    }
    bool held() const { return fd >= 0; }

    int fd = -1;
};

// Every entry must land inside `staging` as a plain file or folder; the program must be there.
bool checkPackageEntries (juce::ZipFile& zip, const juce::File& staging, juce::int64 cap)
{
    // Goes through the whole directory of the zip before anything is unpacked, so one bad entry
    // refuses the package while the staging folder is still empty.
    bool hasProgram = false;
    juce::int64 unpacked = 0;
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);
        // JUCE's zip reader takes the name's bytes as they are: one that is not well-formed UTF-8
        // is no path JUCE's text functions measure right.
        if (! isWellFormedUtf8 (entry->filename.toStdString()))
            return fail (juce::String ("package entry refused: a name that is not UTF-8"));
        const auto name = entry->filename;
        // A leading "~" names a home folder to JUCE's files, not a child of the staging folder.
        if (name.isEmpty() || name.startsWithChar ('/') || name.startsWithChar ('~') || name.containsChar ('\\') || entry->isSymbolicLink)
            return fail ("package entry refused: " + name);
        for (const auto& part : juce::StringArray::fromTokens (name, "/", ""))
        {
            // Refused even where the path would end up inside again, as "a/../b" does.
            if (part == "..")
                return fail ("package entry outside the install: " + name);
            // "." is no entry of its own, and a name of dots only is one folder listings skip.
            if (part.isNotEmpty() && part.containsOnly ("."))
                return fail ("package entry refused: " + name);
        }
        if (! staging.getChildFile (name).isAChildOf (staging))
            return fail ("package entry outside the install: " + name);
        // The swap's own marker at the top of an install would make it look replaced (or, a folder,
        // keep its replaced copy from ever being removed).
        if (name.upToFirstOccurrenceOf ("/", false, false) == replacedMarkerName)
            return fail ("package entry refused: " + name);
        // Only an entry at the top counts: "bin/quorvelle" does not make the package complete.
        hasProgram = hasProgram || name == programName;
        // What the entries declare is a first bound; the unpack counts what they really write.
        unpacked += entry->uncompressedSize;
        if (unpacked > cap)
            return fail (juce::String ("package unpacks to more than the cap"));
    }
    return hasProgram ? true : fail (juce::String ("package holds no ") + programName);
}

// Writes the data of entry `index` to `target`, counting what is really written: an entry that
// writes more than it declares, or an unpack whose writes pass `cap`, stops at once.
bool unpackFile (juce::ZipFile& zip, int index, const juce::File& target, juce::int64 cap, juce::int64& written)
{
    // `written` runs on across the entries of one package, while entryBytes below starts at 0 for
    // each; the first is held against the cap, the second against the declared size.
    const auto* entry = zip.getEntry (index);
    const auto declared = entry->uncompressedSize;
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    if (in == nullptr)
        return fail ("unpacking " + entry->filename + ": cannot read its data");
    // A zip may list a file without an entry for its folder.
    if (! target.getParentDirectory().createDirectory())
        return fail ("unpacking " + entry->filename + ": cannot create its folder");
    // A later entry of the same name replaces an earlier one, as an unzip does; a link is never
    // followed (the staging folder holds none).
    const int fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail ("unpacking " + entry->filename + ": " + textFromCString (std::strerror (errno)));
    // Closes the descriptor on every way out below, the failures included.
    const std::unique_ptr<int, void (*) (int*)> closer (new int (fd), [] (int* f) { ::close (*f); delete f; });

    std::vector<char> buffer (chunkBytes);
    juce::int64 entryBytes = 0;
    for (;;)
    {
        const int got = in->read (buffer.data(), chunkBytes);
        // The end of the data and a read error both leave the loop here; the size comparison after
        // it tells them apart.
        if (got <= 0)
            break;
        entryBytes += got;
        written += got;
        // Both bounds are tested before the chunk is written, so the chunk that breaks one never
        // reaches the disk.
        if (entryBytes > declared)
            return fail ("package entry " + entry->filename + " holds more than the " + juce::String (declared) + " bytes it declares");
        if (written > cap)
            return fail (juce::String ("package unpacks to more than the cap"));
        // write() may take only part of the chunk or be interrupted by a signal, so it goes on
        // from what was done.
        for (int done = 0; done < got;)
        {
            const auto n = ::write (fd, buffer.data() + done, (size_t) (got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail ("unpacking " + entry->filename + ": " + textFromCString (std::strerror (errno)));
            done += (int) n;
        }
    }
    // Catches data that broke off: an entry that declares 5000 bytes and yields 3000 fails here.
    if (entryBytes != declared)
        return fail ("package entry " + entry->filename + " holds " + juce::String (entryBytes) + " bytes, not the " + juce::String (declared)
                     + " it declares");
    return true;
}

bool unpackPackage (const juce::File& zipFile, const juce::File& staging, juce::int64 cap)
{
    // Starts from an empty folder, or files left from an earlier attempt would become part of the
    // new install.
    if (! removeFolderTree (staging) || ! staging.createDirectory())
        return fail ("cannot create " + staging.getFullPathName());

    juce::ZipFile zip (zipFile);
    if (zip.getNumEntries() == 0)
        return fail (juce::String ("package is not a zip or is empty"));
    if (! checkPackageEntries (zip, staging, cap))
        return false;

    // A folder's mode is set once everything in it is written, deepest first: a read-only folder
    // of the package takes no entries after it.
    std::vector<std::pair<juce::File, mode_t>> folderModes;
    juce::int64 written = 0;
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);
        const auto target = staging.getChildFile (entry->filename);
        // JUCE 7 does not restore Unix modes: they sit in the high half of the external attributes.
        const auto mode = (mode_t) ((entry->externalFileAttributes >> 16) & 07777);
        if (entry->filename.endsWithChar ('/'))
        {
            if (! target.createDirectory())
                return fail ("unpacking " + entry->filename + ": cannot create the folder");
            // External attributes of 0x81ED0000 give 0100755 after the shift and 0755 after the
            // mask. A mode of 0 is taken as none given, and the folder keeps the one it was
            // created with.
            if (mode != 0)
                folderModes.emplace_back (target, mode);
            continue;
        }
        if (! unpackFile (zip, i, target, cap, written))
            return false;
        target.setLastModificationTime (entry->fileTime);
        if (mode != 0)
            ::chmod (target.getFullPathName().toRawUTF8(), mode);
    }
    // A folder inside another has the longer path, so "a/b" gets its mode before "a" can close the
    // way to it. The sort is stable: of two entries for the same folder, the later one's mode
    // stays.
    std::stable_sort (folderModes.begin(), folderModes.end(), [] (const auto& a, const auto& b)
                      { return a.first.getFullPathName().length() > b.first.getFullPathName().length(); });
    for (const auto& [folder, mode] : folderModes)
        ::chmod (folder.getFullPathName().toRawUTF8(), mode);
    return true;
}

// Writes the package to a replacement file while hashing it, commits that file only when the hash
// matches, then unpacks it into the staging folder.
bool download (Manager& manager, const qvu_Asset& asset)
{
    const juce::String fileName = textFromCString (asset.FileName);
    const juce::String expectedHash = textFromCString (asset.SHA256).toLowerCase();
    // Tested here again although the check did so: the asset comes in through the C interface and
    // need not be the one the check returned.
    if (! isPlainFileName (fileName))
        return fail ("package name refused: " + fileName);
    if (expectedHash.length() != 64 || ! expectedHash.containsOnly ("0123456789abcdef"))
        return fail (juce::String ("package hash is not a SHA-256"));

    // Held until the function returns, so the unpacking is covered as well as the transfer.
    UpdateLock lock (manager.install);
    if (! lock.held())
        return fail (juce::String ("another update is in progress"));

    const juce::File zipFile (manager.install.getFullPathName() + ".staging.zip");
    CheckedReplacement replacement (zipFile);
    if (! replacement.isOpen())
        return fail (replacement.errorText());
    auto out = replacement.createStream();

    Sha256 hash;
    // Serves twice: as the cap that stops a longer package during the transfer, and as the size
    // commit() is given to expect.
    const auto size = (juce::int64) asset.Size;
    const bool fetched = fetch (manager, fileName, size, [&] (const char* data, size_t length)
    {
        // Hashes the bytes as they arrive, so the package needs no second reading.
        hash.update (data, length);
        return out->write (data, length) ? true : fail (juce::String ("writing the package failed"));
    });
    out.reset();
    if (! fetched)
        return false;

    const auto digest = hash.hexDigest();
    if (digest.isEmpty())
        return fail (juce::String ("SHA-256 unavailable"));
    // Compared before the commit, so a package with another hash is never put in place under the
    // zip's name.
    if (digest != expectedHash)
        return fail (juce::String ("package SHA-256 does not match"));
    if (! replacement.commit (size))
        return fail ("package size does not match: " + replacement.errorText());

    const bool unpacked = unpackPackage (zipFile, stagedInstallFolder (manager.install), unpackedPackageCap);
    zipFile.deleteFile();
    // The apply call only looks for the program file in the staging folder, so a half-unpacked
    // package left there could be taken for a complete one.
    if (! unpacked)
        removeFolderTree (stagedInstallFolder (manager.install));
    return unpacked;
}
} // namespace

// The same unpacking with the caller's own cap and no lock of its own. `error` is set only on
// failure, and the staging folder is then removed.
bool unpackUpdatePackage (const juce::File& zipFile, const juce::File& staging, juce::int64 capBytes, juce::String& error)
{
    if (unpackPackage (zipFile, staging, capBytes))
        return true;
    error = textFromCString (lastError.c_str());
    removeFolderTree (staging);
    return false;
}

bool compareVersions (const char* a, const char* b, int& result)
{
    std::vector<unsigned long long> left, right;
    if (! parseVersion (a, left) || ! parseVersion (b, right))
        return false;
    const auto count = std::max (left.size(), right.size());
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". Groups compare as
    // numbers from the left: "1.10" is newer than "1.9". When this function returns false,
    // `result` is left as it was.
    left.resize (count, 0);
    right.resize (count, 0);
    result = left < right ? -1 : (left == right ? 0 : 1);
    return true;
}

bool isAcceptedFeed (const char* feedUrl)
{
    const juce::String feed = textFromCString (feedUrl);
    // Three slashes mean a file URL without a host; one that names a host matches none of the
    // tests here and is refused.
    if (feed.startsWithChar ('/') || feed.startsWithIgnoreCase ("file:///"))
        return true;
    // The scheme alone has 8 characters, so something must follow it.
    if (feed.startsWithIgnoreCase ("https://"))
        return feed.length() > 8;
    if (! feed.startsWithIgnoreCase ("http://"))
        return false;
    const auto authority = feed.substring (7).upToFirstOccurrenceOf ("/", false, false);
    if (authority.containsChar ('@'))
        return false;
    // An IPv6 host has colons of its own, so it is cut after its bracket; "[::1]:8080" gives
    // "[::1]", the form isLoopbackHost() compares with.
    const auto host = authority.startsWithChar ('[') ? authority.upToFirstOccurrenceOf ("]", true, false)
                                                     : authority.upToFirstOccurrenceOf (":", false, false);
    return isLoopbackHost (host);
}

// Mirrors how the parts were made: texts by malloc, structures by new, the list of deltas by
// new[]. Null is fine for the whole, for an asset and for a text, so a partly filled info can be
// released too.
void releaseUpdateInfo (qvu_UpdateInfo* info)
{
    if (info == nullptr)
        return;
    const auto freeAsset = [] (qvu_Asset* asset)
    {
        if (asset == nullptr)
            return;
        for (char* text : { asset->PackageId, asset->Version, asset->Type, asset->FileName, asset->SHA1, asset->SHA256, asset->NotesMarkdown, asset->NotesHtml })
            std::free (text);
        delete asset;
    };
    freeAsset (info->TargetFullRelease);
    freeAsset (info->BaseRelease);
    for (size_t i = 0; i < info->DeltasToTargetCount; ++i)
        freeAsset (info->DeltasToTarget[i]);
    delete[] info->DeltasToTarget;
    delete info;
}

const UpdateLibrary& systemUpdateLibrary()
{
    // Built on the first call and kept for the whole run; the entries must stay in the order of
    // the structure's fields.
    static const UpdateLibrary library { &qvu_app_run, &qvu_new_update_manager, &qvu_check_for_updates, &qvu_free_update_info,
                                         &qvu_download_updates, &qvu_wait_exit_then_apply_updates, &qvu_get_last_error, &qvu_free_update_manager };
    return library;
}
} // namespace quorvelle::platform

using namespace quorvelle::platform;

extern "C"
{
void qvu_app_run (void*)
{
    // Takes the folder of the running executable as the install, the same default
    // qvu_new_update_manager falls back to.
    removeReplacedInstall (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory());
}

bool qvu_new_update_manager (const char* feedUrl, const void*, const qvu_UpdateLocator* locator, qvu_UpdateManagerHandle* outHandle)
{
    if (outHandle == nullptr)
        return fail (std::string ("no handle to fill"));
    *outHandle = nullptr;
    if (feedUrl == nullptr || *feedUrl == 0)
        return fail (std::string ("no release feed configured"));
    if (! isAcceptedFeed (feedUrl))
        return fail (std::string ("release feed refused (https, loopback http or a folder): ") + feedUrl);

    auto manager = std::make_unique<Manager>();
    manager->feed = textFromCString (feedUrl).trimCharactersAtEnd ("/");
    // isAcceptedFeed() let through only http, https, file URLs and absolute paths, so what does
    // not start with "http" is a folder.
    manager->isFolder = ! manager->feed.startsWithIgnoreCase ("http");
    if (locator != nullptr && locator->InstallDir != nullptr)
        manager->install = juce::File (textFromCString (locator->InstallDir));
    else
        manager->install = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    if (locator != nullptr && locator->CurrentVersion != nullptr)
        manager->currentVersion = textFromCString (locator->CurrentVersion);
    else if (auto* app = juce::JUCEApplicationBase::getInstance())
        manager->currentVersion = app->getApplicationVersion();

    // The comparison only tests that the version can be parsed; its result is not used. Ruling
    // this out now means that a failed comparison in the check is the manifest's doing.
    int ignored = 0;
    if (! compareVersions (manager->currentVersion.toRawUTF8(), "0", ignored))
        return fail ("the installed version is unknown: " + manager->currentVersion);

    *outHandle = manager.release();
    return true;
}

// Gives 0 with `outInfo` filled when the feed has a newer version, 2 when it has none and 255 on
// failure; after the last two `outInfo` is null if it could be set at all.
int16_t qvu_check_for_updates (qvu_UpdateManagerHandle handle, qvu_UpdateInfo** outInfo)
{
    constexpr int16_t failed = 255, noUpdate = 2, updateAvailable = 0;
    // The comma runs fail() for its text and then returns the code, because fail() itself yields a
    // bool.
    if (handle == nullptr || outInfo == nullptr)
        return fail (std::string ("no update manager")), failed;
    *outInfo = nullptr;
    auto& manager = *static_cast<Manager*> (handle);

    juce::MemoryOutputStream text;
    if (! fetch (manager, "release.json", manifestCap, [&] (const char* data, size_t length) { return text.write (data, length); }))
        return failed;

    // The feed's text is parsed strictly and bounded: a deeply nested text would exhaust the stack
    // of a recursive parser, and a huge object costs seconds.
    const auto manifest = parseBoundedJson (std::string_view (static_cast<const char*> (text.getData()), text.getDataSize()),
                                            manifestMaxDepth, manifestMaxMembers, manifestMaxElements)
                              .value_or (juce::var());
    // A text that could not be parsed has become an empty value: these lookups then find nothing,
    // and the isObject() test below refuses it.
    const auto version = manifest["version"];
    const auto package = manifest["package"];
    const auto size = manifest["size"];
    const auto sha256 = manifest["sha256"].toString().toLowerCase();
    int order = 0;
    if (! manifest.isObject() || ! version.isString() || ! compareVersions (version.toString().toRawUTF8(), manager.currentVersion.toRawUTF8(), order))
        return fail (std::string ("release.json has no valid version")), failed;
    if (! package.isString() || ! isPlainFileName (package.toString()))
        return fail ("release.json names a refused package: " + package.toString()), failed;
    // A number written with a fraction is refused, and so is a negative one, which would turn into
    // a huge size in the unsigned field.
    if (! (size.isInt() || size.isInt64()) || (juce::int64) size < 0)
        return fail (std::string ("release.json has no valid size")), failed;
    if (sha256.length() != 64 || ! sha256.containsOnly ("0123456789abcdef"))
        return fail (std::string ("release.json has no valid sha256")), failed;
    // Comes after the checks, so a broken manifest is reported even when its version is not newer.
    // An older version on the feed counts as no update, so the program never goes back.
    if (order <= 0)
        return noUpdate;

    // The braces set every field to zero, so the texts not filled here are null when
    // releaseUpdateInfo() frees them.
    auto* target = new qvu_Asset {};
    target->PackageId = copyText ("Quorvelle");
    target->Version = copyText (version.toString());
    target->Type = copyText ("Full");
    target->FileName = copyText (package.toString());
    target->SHA256 = copyText (sha256);
    target->Size = (uint64_t) (juce::int64) size;
    auto* info = new qvu_UpdateInfo {};
    info->TargetFullRelease = target;
    *outInfo = info;
    return updateAvailable;
}

void qvu_free_update_info (qvu_UpdateInfo* info)
{
    releaseUpdateInfo (info);
}

bool qvu_download_updates (qvu_UpdateManagerHandle handle, const qvu_UpdateInfo* info, qvu_ProgressCallback, void*)
{
    if (handle == nullptr || info == nullptr || info->TargetFullRelease == nullptr)
        return fail (std::string ("nothing to download"));
    // Returns only when the package is unpacked or has failed, and reports no progress meanwhile.
    return download (*static_cast<Manager*> (handle), *info->TargetFullRelease);
}

bool qvu_wait_exit_then_apply_updates (qvu_UpdateManagerHandle handle, const qvu_Asset* asset, bool, bool restart, const char** restartArgs,
                                       size_t restartArgsCount)
{
    if (handle == nullptr || asset == nullptr)
        return fail (std::string ("nothing to apply"));
    const auto& manager = *static_cast<Manager*> (handle);
    const auto staging = stagedInstallFolder (manager.install);
    // Applies whatever the staging folder holds; the asset is only tested for null, so a download
    // must have succeeded before.
    if (! staging.getChildFile (programName).existsAsFile())
        return fail ("no staged install at " + staging.getFullPathName());
    // The helper is taken from the present install, not from the staged one.
    const auto helper = manager.install.getChildFile (helperName);
    if (::access (helper.getFullPathName().toRawUTF8(), X_OK) != 0)
        return fail ("no updater at " + helper.getFullPathName());

    UpdateLock lock (manager.install);
    if (! lock.held())
        return fail (std::string ("another update is in progress"));

    // For a restart with the one argument "x" this becomes --pid 1234 --install <folder> --restart
    // -- x. What follows the "--" is meant for the restarted program, even if it looks like an
    // option.
    juce::StringArray arguments { "--pid", juce::String ((int) ::getpid()), "--install", manager.install.getFullPathName() };
    if (restart)
        arguments.add ("--restart");
    arguments.add ("--");
    for (size_t i = 0; i < restartArgsCount; ++i)
        arguments.add (textFromCString (restartArgs[i]));

    // The helper inherits the lock and holds it until the swap is done.
    if (! spawnDetached (helper, arguments, lock.fd))
        return fail ("cannot start " + helper.getFullPathName());
    // True means that the helper was started, not that the update is in place; this process still
    // has to exit.
    return true;
}

size_t qvu_get_last_error (char* buffer, size_t bufferSize)
{
    // Copies what fits and adds no terminator, yet returns the full length: a text of 30 bytes
    // with a buffer of 10 copies 10 and returns 30. A caller can ask for the length with a null
    // buffer first.
    if (buffer != nullptr && bufferSize > 0)
        std::memcpy (buffer, lastError.data(), std::min (bufferSize, lastError.size()));
    return lastError.size();
}

void qvu_free_update_manager (qvu_UpdateManagerHandle handle)
{
    // An update info from the check is not tied to the manager and has to be freed by its own
    // call.
    delete static_cast<Manager*> (handle);
}
}
