// The kernel's GDT and IDT as they are handed to LGDT, LTR and LIDT: the
// bootloader's descriptors kept in place, a TSS after them with a stack of
// its own for #DF, NMI and #MC, and a gate per exception vector.
#include <gtest/gtest.h>

#include <cstring>

#include <FakeHardware.hpp>
#include <arch/amd64/DescriptorTables.hpp>

namespace
{
    // The seven descriptors a bootloader of this series hands over.
    const uint64_t BootGdt[7] = {0,
                                 0x00009a000000ffff,
                                 0x000092000000ffff,
                                 0x00cf9a000000ffff,
                                 0x00cf92000000ffff,
                                 0x00209b0000000000,
                                 0x0000930000000000};

    struct Tss
    {
        uint64_t Base;
        uint32_t Limit;
        uint8_t Type;
    };

    class ExceptionTables : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
            FakeHardware::SetStoredGdt({sizeof(BootGdt) - 1, reinterpret_cast<uint64_t>(BootGdt)});
            InstallExceptionHandling();
        }

        const uint64_t *Gdt() { return reinterpret_cast<const uint64_t *>(FakeHardware::LoadedGdt().Base); }

        Tss TssAt(uint16_t Selector)
        {
            const uint64_t Low = Gdt()[Selector / 8], High = Gdt()[Selector / 8 + 1];
            return {(Low >> 16 & 0xFFFFFF) | (Low >> 56 & 0xFF) << 24 | High << 32,
                    static_cast<uint32_t>((Low & 0xFFFF) | (Low >> 48 & 0xF) << 16), static_cast<uint8_t>(Low >> 40 & 0xFF)};
        }

        uint64_t Ist(int Number)
        {
            uint64_t Value;
            std::memcpy(&Value, reinterpret_cast<const uint8_t *>(TssAt(0x38).Base) + 36 + 8 * (Number - 1), 8);
            return Value;
        }

        struct Gate
        {
            uint64_t Offset;
            uint16_t Selector;
            uint8_t Ist, Attributes;
        };

        Gate GateFor(int Vector)
        {
            const uint8_t *G = reinterpret_cast<const uint8_t *>(FakeHardware::LoadedIdt().Base) + 16 * Vector;
            uint16_t Low, Selector, Middle;
            uint32_t High;
            std::memcpy(&Low, G, 2);
            std::memcpy(&Selector, G + 2, 2);
            std::memcpy(&Middle, G + 6, 2);
            std::memcpy(&High, G + 8, 4);
            return {Low | static_cast<uint64_t>(Middle) << 16 | static_cast<uint64_t>(High) << 32, Selector, G[4], G[5]};
        }
    };
}

TEST_F(ExceptionTables, BootloaderSelectorsKept)
{
    ASSERT_EQ(FakeHardware::LoadedGdt().Limit, 9 * 8 - 1);
    EXPECT_NE(FakeHardware::LoadedGdt().Base, reinterpret_cast<uint64_t>(BootGdt));
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(Gdt()[i], BootGdt[i]) << i;
    EXPECT_EQ(Gdt()[KernelCodeSelector / 8], BootGdt[5]);
    EXPECT_EQ(Gdt()[KernelDataSelector / 8], BootGdt[6]);
}

TEST_F(ExceptionTables, TheTssFollowsThemAndIsLoaded)
{
    EXPECT_EQ(FakeHardware::LoadedTaskRegister(), 0x38);
    const Tss T = TssAt(0x38);
    EXPECT_EQ(T.Type, 0x89); // present, available 64-bit TSS
    EXPECT_EQ(T.Limit, 103u);
    uint16_t IoMapBase;
    std::memcpy(&IoMapBase, reinterpret_cast<const uint8_t *>(T.Base) + 102, 2);
    EXPECT_EQ(IoMapBase, 104); // no I/O bitmap
}

TEST_F(ExceptionTables, DfNmiMcHaveOwnStacks)
{
    const uint64_t DoubleFault = Ist(DoubleFaultStack), Nmi = Ist(NmiStack), MachineCheck = Ist(MachineCheckStack);
    for (uint64_t Top : {DoubleFault, Nmi, MachineCheck})
    {
        EXPECT_NE(Top, 0u);
        EXPECT_EQ(Top % 16, 0u);
    }
    // Three stacks that do not overlap: their tops lie a whole stack apart.
    EXPECT_GE(Nmi - DoubleFault, InterruptStackSize);
    EXPECT_GE(MachineCheck - Nmi, InterruptStackSize);
    EXPECT_EQ(Ist(4), 0u);
}

TEST_F(ExceptionTables, EveryVectorHasAnInterruptGateToItsStub)
{
    EXPECT_EQ(FakeHardware::LoadedIdt().Limit, 32 * 16 - 1);
    for (int Vector = 0; Vector < 32; Vector++)
    {
        const Gate G = GateFor(Vector);
        EXPECT_EQ(G.Offset, FakeHardware::FakeStubAddress(Vector)) << Vector;
        EXPECT_EQ(G.Selector, KernelCodeSelector) << Vector;
        EXPECT_EQ(G.Attributes, 0x8E) << Vector; // present, ring 0, interrupt gate
        const uint8_t Expected = Vector == 8 ? DoubleFaultStack : Vector == 2 ? NmiStack : Vector == 18 ? MachineCheckStack : 0;
        EXPECT_EQ(G.Ist, Expected) << Vector;
    }
}

// All sixteen bytes of each gate, the reserved dword included, exactly as
// built: over a table first filled with other bytes, so a field the build
// leaves unwritten shows.
TEST_F(ExceptionTables, EveryGatesSixteenBytesAreExactlyAsBuilt)
{
    uint8_t *Table = reinterpret_cast<uint8_t *>(FakeHardware::LoadedIdt().Base);
    std::memset(Table, 0xA5, 32 * 16);
    LoadKernelIdt();
    ASSERT_EQ(FakeHardware::LoadedIdt().Base, reinterpret_cast<uint64_t>(Table));
    for (int Vector = 0; Vector < 32; Vector++)
    {
        const uint64_t Stub = FakeHardware::FakeStubAddress(Vector);
        const uint8_t Ist = Vector == 8 ? DoubleFaultStack : Vector == 2 ? NmiStack : Vector == 18 ? MachineCheckStack : 0;
        const uint8_t Expected[16] = {uint8_t(Stub), uint8_t(Stub >> 8), uint8_t(KernelCodeSelector),
                                      uint8_t(KernelCodeSelector >> 8), Ist, 0x8E, uint8_t(Stub >> 16),
                                      uint8_t(Stub >> 24), uint8_t(Stub >> 32), uint8_t(Stub >> 40),
                                      uint8_t(Stub >> 48), uint8_t(Stub >> 56), 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(Table + 16 * Vector, Expected, 16), 0) << "vector " << Vector;
    }
}

// A longer table than the kernel has room for keeps the descriptors that
// fit, and the TSS still comes right after them.
TEST_F(ExceptionTables, AnOversizedBootTableIsCutToFit)
{
    static uint64_t Long[20];
    for (int i = 0; i < 20; i++)
        Long[i] = 0x00209b0000000000 + i;
    FakeHardware::SetStoredGdt({sizeof(Long) - 1, reinterpret_cast<uint64_t>(Long)});
    LoadKernelGdt();
    EXPECT_EQ(FakeHardware::LoadedGdt().Limit, 16 * 8 - 1);
    EXPECT_EQ(FakeHardware::LoadedTaskRegister(), 14 * 8);
    EXPECT_EQ(Gdt()[13], Long[13]);
}
