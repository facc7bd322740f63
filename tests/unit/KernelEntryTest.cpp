// The kernel entry over the host arena, up to its final halt: memory comes
// up, the record is copied into pages of the kernel's own, the self-test
// runs (tests/host/HostKernel.cpp builds the unit for the host).
#include <cstring>
#include <string>

#include <kernel.hpp>
#include <liballoc_1_1.hpp>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;

namespace
{
    class KernelEntry : public ::testing::Test
    {
    protected:
        BootInfo *Info = nullptr;

        void SetUp() override
        {
            Info = FreshStartUp();
            HostArena::FillMemoryMap(*Info, SmallMap);
            Liballoc::ResetForTesting();
            bInfo = nullptr;
        }

        void TearDown() override { KeepMortarV1Allocator(); }

        // Ends at the kernel's final halt (or at the first failed check).
        void Run()
        {
            EXPECT_THROW(kernel_entry(Info), FakeHardware::Halted);
        }
    };
}

// liballoc keeps its headers in the pages it takes, right after the copy's:
// a copy given fewer than four pages would be overwritten by them.
TEST_F(KernelEntry, TheRecordIsCopiedWholeIntoFourPagesOfItsOwn)
{
    SetKernelCommandLine(*Info, "liballoc11");
    for (int i = 0; i < MAX_MODULES; i++)
        std::memset(&Info->Modules[i], 'a' + i, sizeof(Info->Modules[i]));
    // The last fields of the record, so a short copy shows.
    std::strcpy(Info->Bootloader.Name, "KernelLoader");
    std::memset(Info->Bootloader.Version, 'v', sizeof(Info->Bootloader.Version) - 1);
    Run();

    ASSERT_NE(bInfo, nullptr);
    EXPECT_EQ(std::memcmp(bInfo, Info, sizeof(BootInfo)), 0);
    const uint64_t Copy = Addr(bInfo);
    EXPECT_EQ(Copy % Page, 0u) << std::hex << Copy;
    EXPECT_LE(Copy + 4 * Page, Info->Memory.Size);
    Bitmap &Pages = Memory::PhysicalTestAccess::Pages(KernelAllocator);
    for (uint64_t p = 0; p < 4; p++)
        EXPECT_TRUE(Pages[Copy / Page + p]) << p;

    // The self-test ran through and nothing reported a fault.
    EXPECT_THAT(Messages(), ::testing::Contains("---------------[TEST 15]---------------"));
    EXPECT_THAT(MessagesAt("ERROR"), ::testing::IsEmpty());
}

TEST_F(KernelEntry, TellsWhereTheCopyIsAtDebugLevel)
{
    SetKernelCommandLine(*Info, "liballoc11");
    Run();
    const std::string Expected = "BootInfo structure is at " + Ptr(Addr(bInfo));
    int Found = 0;
    for (const LogLine &L : Log())
        if (L.Message == Expected)
        {
            Found++;
            EXPECT_EQ(L.Level, "DEBUG");
            EXPECT_EQ(L.File, "Kernel.cpp");
            EXPECT_EQ(L.Function, "kernel_entry");
        }
    EXPECT_EQ(Found, 1);
}
