// The loader's scan for protocol requests over arbitrary images, with
// identifiers planted at places the input chooses (aligned or not, cut off
// by the end, repeated). A request is found exactly when its identifier
// sits on 8-byte alignment with the whole request inside the image, and
// the first such place counts.
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.hpp"
#include "RequestScan.hpp"
#include <boot/protocols/limine.hpp>

using namespace Loader;

namespace
{
    // In the order of the Request enumeration.
    const uint64_t Ids[][4] = {
        LIMINE_BOOTLOADER_INFO_REQUEST, LIMINE_TERMINAL_REQUEST,    LIMINE_FRAMEBUFFER_REQUEST,
        LIMINE_MEMMAP_REQUEST,          LIMINE_ENTRY_POINT_REQUEST, LIMINE_KERNEL_FILE_REQUEST,
        LIMINE_MODULE_REQUEST,          LIMINE_RSDP_REQUEST,        LIMINE_KERNEL_ADDRESS_REQUEST,
        LIMINE_HHDM_REQUEST};
    const uint64_t Sizes[] = {sizeof(limine_bootloader_info_request), sizeof(limine_terminal_request),
                              sizeof(limine_framebuffer_request),     sizeof(limine_memmap_request),
                              sizeof(limine_entry_point_request),     sizeof(limine_kernel_file_request),
                              sizeof(limine_module_request),          sizeof(limine_rsdp_request),
                              sizeof(limine_kernel_address_request),  sizeof(limine_hhdm_request)};
    static_assert(sizeof(Ids) / sizeof(Ids[0]) == int(Request::Count));
    static_assert(sizeof(Sizes) / sizeof(Sizes[0]) == int(Request::Count));

    // The first aligned place where request R is whole, or Size when none.
    uint64_t FirstPlace(const std::vector<uint8_t> &Image, int R)
    {
        for (uint64_t Offset = 0; Offset + Sizes[R] <= Image.size(); Offset += 8)
            if (std::memcmp(Image.data() + Offset, Ids[R], sizeof(Ids[R])) == 0)
                return Offset;
        return Image.size();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    const int Plants = In.ConsumeIntegralInRange<int>(0, 12);
    std::vector<std::pair<int, uint64_t>> Planted;
    for (int i = 0; i < Plants; i++)
        Planted.push_back({In.ConsumeIntegralInRange<int>(0, int(Request::Count) - 1),
                           In.ConsumeIntegralInRange<uint64_t>(0, 4096)});
    std::vector<uint8_t> Image = In.ConsumeRemainingBytes<uint8_t>();
    for (auto [R, Offset] : Planted)
        for (uint64_t i = 0; i < sizeof(Ids[R]) && Offset + i < Image.size(); i++)
            Image[Offset + i] = reinterpret_cast<const uint8_t *>(Ids[R])[i];

    // A block of exactly the image's size: reading past it is a report.
    auto Exact = std::make_unique<uint8_t[]>(Image.size());
    if (!Image.empty())
        std::memcpy(Exact.get(), Image.data(), Image.size());
    FoundRequests Found;
    std::memset(&Found, 0xA5, sizeof(Found));
    ScanRequests(Exact.get(), Image.size(), Found);

    for (int R = 0; R < int(Request::Count); R++)
    {
        FUZZ_CHECK(RequestSize(Request(R)) == Sizes[R], "request %d is %llu bytes, not %llu", R,
                   static_cast<unsigned long long>(RequestSize(Request(R))), static_cast<unsigned long long>(Sizes[R]));
        const uint64_t First = FirstPlace(Image, R);
        const bool Present = Found.Has(Request(R));
        FUZZ_CHECK(Present == (First < Image.size()), "request %d %s, the first whole one at %llu", R,
                   Present ? "found" : "not found", static_cast<unsigned long long>(First));
        if (Present)
            FUZZ_CHECK(Found.At(Request(R)) == First, "request %d found at %llu, not at the first place %llu", R,
                       static_cast<unsigned long long>(Found.At(Request(R))), static_cast<unsigned long long>(First));
    }
    return 0;
}
