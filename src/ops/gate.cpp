// The bearer token check of the request gate and the processor limit.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sched.h>

#include <array>
#include <cctype>

#include "ops/ops.h"

namespace ops {
namespace {

// Gives 32 bytes for text of any length, so the comparison below covers equal sizes whatever the
// caller sent.
std::array<unsigned char, 32> Digest(std::string_view s) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

}  // namespace

// The scheme is matched in any letter case and with one space; a second space counts as part of
// the token. An empty configured token matches nothing.
bool BearerMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "bearer ";
    if (token.empty() || authorization.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
    const auto given = Digest(authorization.substr(kScheme.size()));
    const auto wanted = Digest(token);
    return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

// Keeps the lowest-numbered allowed processors: with 2, 3, 6 and 7 allowed and n = 2, the process
// stays on 2 and 3 and the result is 2. If the current set cannot be read, n comes back unchanged;
// if the new one cannot be set, the old count does.
int LimitCpus(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return n;
    const int count = CPU_COUNT(&allowed);
    if (n < 1 || n >= count) return count;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &limited);
        ++kept;
    }
    if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return count;
    return kept;
}

}  // namespace ops
