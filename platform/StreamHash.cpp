/*
 * Feeds bytes to OpenSSL's SHA-256 piece by piece and turns the result into hex text. The stream
 * wrapper writes to its target first and hashes what the target accepted, so a failed write adds
 * nothing to hash or count. A failed write or a seek away from the count clears `whole` for good,
 * and the hash is then withheld.
 */
#include "platform/StreamHash.h"

#include <openssl/evp.h>

namespace quorvelle::platform
{
struct Sha256::Context
{
    EVP_MD_CTX* md = nullptr;
    ~Context()
    {
        if (md != nullptr)
            EVP_MD_CTX_free (md);
    }
};

Sha256::Sha256() : context (std::make_unique<Context>())
{
    context->md = EVP_MD_CTX_new();
    if (context->md != nullptr && EVP_DigestInit_ex (context->md, EVP_sha256(), nullptr) != 1)
    {
        EVP_MD_CTX_free (context->md);
        context->md = nullptr;
    }
}

Sha256::~Sha256() = default;

void Sha256::update (const void* data, size_t numBytes)
{
    if (context->md != nullptr && numBytes > 0)
        EVP_DigestUpdate (context->md, data, numBytes);
}

juce::String Sha256::hexDigest()
{
    // Null means that setup failed, with `digest` still empty, or that an earlier call ended the
    // hash; its stored text is then returned again.
    if (context->md == nullptr)
        return digest;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex (context->md, bytes, &length) == 1)
        digest = juce::String::toHexString (bytes, (int) length, 0);
    EVP_MD_CTX_free (context->md);
    context->md = nullptr;
    return digest;
}

bool HashingOutputStream::setPosition (juce::int64 newPosition)
{
    if (newPosition == bytes)
        return true;
    // Bytes already hashed would change under the hash.
    whole = false;
    return out.setPosition (newPosition);
}

bool HashingOutputStream::write (const void* data, size_t numBytes)
{
    if (! out.write (data, numBytes))
    {
        whole = false;
        return false;
    }
    hash.update (data, numBytes);
    bytes += (juce::int64) numBytes;
    return true;
}

juce::String HashingOutputStream::contentHash()
{
    const auto digest = hash.hexDigest();
    return whole ? digest : juce::String();
}
} // namespace quorvelle::platform
