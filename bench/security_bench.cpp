// Reading and rebuilding the largest access lists a descriptor can carry: our parse and build
// against the system's own single pass over the same list (its validity check).

#include "base/native/native_runtime.h"
#include "base/security/security_descriptor.h"
#include "support/bench.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// An absolute descriptor whose DACL holds count copies of entry.
struct ListDescriptor
{
    std::vector<uint8_t> acl;
    SECURITY_DESCRIPTOR descriptor{};

    ListDescriptor(const std::vector<uint8_t>& entry, size_t count)
    {
        size_t size = 8 + entry.size() * count;
        acl.resize(size);
        acl[0] = ACL_REVISION;
        WORD aclSize = static_cast<WORD>(size);
        WORD aceCount = static_cast<WORD>(count);
        std::memcpy(acl.data() + 2, &aclSize, 2);
        std::memcpy(acl.data() + 4, &aceCount, 2);
        for (size_t i = 0; i < count; ++i)
            std::memcpy(acl.data() + 8 + i * entry.size(), entry.data(), entry.size());
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    }
};

std::vector<uint8_t> allowWorld()
{
    // Allow entry: header, mask, S-1-1-0.
    return {0x00, 0x00, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
}

enum class Expected
{
    Accepted,
    Refused,
};

// A status other than the expected one is reported beside the figures.
void report(const char* name, qel::SecurityDescriptor& object, const ListDescriptor& list,
            bool build, Expected expected, int iterations)
{
    qel::QelStatus status = 0;
    auto oursOnce = [&] {
        status = object.parseDescriptor(const_cast<SECURITY_DESCRIPTOR*>(&list.descriptor),
                                        qel::kSecurityDacl);
        if (build && status >= 0)
            status = object.buildDescriptor();
    };
    auto refOnce = [&] { IsValidAcl(reinterpret_cast<PACL>(const_cast<uint8_t*>(list.acl.data()))); };
    double ours = qel::bench::measureNs(oursOnce, iterations, 3);
    double ref = qel::bench::measureNs(refOnce, iterations, 3);
    if ((status < 0) != (expected == Expected::Refused))
        std::printf("%s: unexpected status 0x%08X\n", name, static_cast<unsigned>(status));
    qel::bench::report(name, ours, ref);
}

} // namespace

QEL_BENCH(parseLargeLists)
{
    if (qel::initNativeRuntime() < 0)
        return;
    qel::SecurityDescriptor object;
    // 16 381 entries of a type kept verbatim, each only a header long: the most a list holds.
    ListDescriptor headers({0x09, 0x00, 4, 0}, 16381);
    report("parse_16381_header_entries", object, headers, false, Expected::Accepted, 3);
    // 3 276 allow entries for one generic SID, the most of the smallest interpreted entry.
    ListDescriptor allows(allowWorld(), 3276);
    report("parse_3276_allow_entries", object, allows, false, Expected::Accepted, 3);
    report("parse_build_3276_allow_entries", object, allows, true, Expected::Accepted, 3);
    // 65 535 entries of size 0, all on the same four bytes: refused, and at once.
    ListDescriptor zeros({0x09, 0x00, 0, 0}, 1);
    WORD count = 0xFFFF;
    std::memcpy(zeros.acl.data() + 4, &count, 2);
    report("refuse_65535_zero_size_entries", object, zeros, false, Expected::Refused, 1);
    qel::finishNativeRuntime();
}
