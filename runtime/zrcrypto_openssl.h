// zrcrypto_openssl: the runtime's thin layer over OpenSSL 3's crypto library: a counted start
//   and stop for the process, MD5/SHA-1, HMAC-SHA1, random bytes and digests chosen by name.
// Threads: init and cleanup are serialised by a process-wide mutex; the rest take no lock (the
//   library locks its own state). A digest context belongs to one thread.
// Ownership: every init hands out the same process-wide handle, paired with one cleanup. A
//   digest context is owned by its creator and released with zrcrypto__digestFree.
// Errors: -12 (ZR_ENOSPC) short output, -3 (ZR_ENOENT) unknown digest name, -19 (ZR_ENOMEM) out of
//   memory, -6 (ZR_EINVAL) null argument or a digest of no bytes, -5 (ZR_EBADSTATE) misuse, -1
//   (ZR_EUNSPEC) library failure; zrcrypto__random answers as the library.
// Why count opens OpenSSL 3 no longer needs: components still pair them, and the count shows it.
#pragma once

#include <cstddef>
#include <cstdint>

struct zrcrypto_s;
struct zrcrypto_digest_s;

// Opens the crypto layer: the first open initialises the library (algorithm tables, error
// strings). *out receives the shared handle. 0; -6 (ZR_EINVAL) for a null out.
int zrcrypto__init(zrcrypto_s** out);
// Closes one open: the last close releases the shared record (the library's own cleanup runs at
// process exit). A null handle is a harmless no-op answering 0; a close past zero is logged and
// answers -5 (ZR_EBADSTATE).
int zrcrypto__cleanup(zrcrypto_s* crypto);

// Strong random bytes (a null handle is accepted). 1 on success, 0 or -1 (ZR_EUNSPEC) from the
// library on failure; -6 (ZR_EINVAL) for a null out or a negative length.
int zrcrypto__random(zrcrypto_s* crypto, void* out, int length);

// One-shot digests. With out null: the digest size (16, 20) and nothing is computed. With room
// below the digest size: -12 (ZR_ENOSPC) and out is untouched. Else out is zeroed over its room,
// receives the digest, and the answer is the digest size; -1 (ZR_EUNSPEC) if the library fails.
int zrcrypto__md5(const void* data, size_t length, void* out, size_t room);
int zrcrypto__sha1(const void* data, size_t length, void* out, size_t room);

// HMAC-SHA1 of the data under the key into out, which must hold 20 bytes. 20; below 1 on
// failure. Logs the data length (never the key or data).
int zrcrypto__hmacSha1(const void* key, size_t keyLength, const void* data, size_t dataLength,
                       uint8_t out[20]);

// A streaming digest by the library's name ("sha256", "SHA1", "md5", ...). 0 and *out holds the new
// context; -3 (ZR_ENOENT) for an unknown name and -19 (ZR_ENOMEM) on allocation failure, *out then
// null.
int zrcrypto__digestNew(zrcrypto_s* crypto, zrcrypto_digest_s** out, const char* name);
// Adds bytes. 0; -6 (ZR_EINVAL) for a null context; -5 (ZR_EBADSTATE) after zrcrypto__digestFinal;
// -1 (ZR_EUNSPEC) if the library fails.
int zrcrypto__digestUpdate(zrcrypto_digest_s* digest, const void* data, size_t length);
// Finishes the digest into out. Answers the digest length; -6 (ZR_EINVAL) when no byte was added;
// -12 (ZR_ENOSPC) when room is below the digest length (nothing written, the context stays usable);
// -5 (ZR_EBADSTATE) when already finished. After success only zrcrypto__digestFree may follow.
int zrcrypto__digestFinal(zrcrypto_digest_s* digest, void* out, size_t room);
// Releases the context (null is a no-op). 0.
int zrcrypto__digestFree(zrcrypto_digest_s* digest);

// Test hooks: the number of open handles, and how many times the shared record was created
// (each first open after a last close counts one).
int zrcrypto__TEST_openCount();
int zrcrypto__TEST_initCount();
