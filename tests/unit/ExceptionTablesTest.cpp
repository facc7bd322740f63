// The kernel's GDT and IDT as they are handed to LGDT, LTR and LIDT: the
// protocol's descriptors from the kernel's own table, a TSS after them with a
// stack of its own for #DF, NMI, #MC and #SS, and a gate per exception vector.
#include <gtest/gtest.h>

#include <cstring>

#include <FakeHardware.hpp>
#include <arch/amd64/DescriptorTables.hpp>
#include <stacks.hpp>

namespace
{
    // The protocol's seven descriptors, in its order: null;
    // 16-bit code and data; 32-bit code and data over 4 GiB; 64-bit code and
    // data with limit 0 and no size bit. Each with its accessed bit set, so
    // the CPU never writes the table (which may then be read-only).
    const uint64_t ProtocolGdt[7] = {0,
                                     0x00009b000000ffff,
                                     0x000093000000ffff,
                                     0x00cf9b000000ffff,
                                     0x00cf93000000ffff,
                                     0x00209b0000000000,
                                     0x0000930000000000};

    struct Tss
    {
        uint64_t Base;
        uint32_t Limit;
        uint8_t Type;
    };

    // The vectors that run on a stack of their own: a #SS from a push
    // through a wild stack pointer could push nothing on the one it had.
    uint8_t OwnStack(int Vector)
    {
        switch (Vector)
        {
        case 2:
            return NmiStack;
        case 8:
            return DoubleFaultStack;
        case 12:
            return StackFaultStack;
        case 18:
            return MachineCheckStack;
        default:
            return NoInterruptStack;
        }
    }

    class ExceptionTables : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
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

// The seven descriptors of the protocol, with its values, from the kernel's
// own table: the terminal callback needs them, and a TSS placed after a
// short boot table would take the code selector's slot.
TEST_F(ExceptionTables, GdtIsSevenDescriptorsThenTheTss)
{
    ASSERT_EQ(FakeHardware::LoadedGdt().Limit, 9 * 8 - 1);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(Gdt()[i], ProtocolGdt[i]) << i;
}

TEST_F(ExceptionTables, LongModePairLimitZeroDataNotBig)
{
    const uint64_t Code = Gdt()[KernelCodeSelector / 8], Data = Gdt()[KernelDataSelector / 8];
    constexpr uint64_t LimitBits = 0xFFFFULL | 0xFULL << 48, Long = 1ULL << 53, Big = 1ULL << 54, Present = 1ULL << 47;
    EXPECT_EQ(Code & LimitBits, 0u);
    EXPECT_EQ(Data & LimitBits, 0u);
    EXPECT_TRUE(Code & Long);
    EXPECT_FALSE(Code & Big);
    EXPECT_FALSE(Data & Big);
    EXPECT_TRUE(Code & Present);
    EXPECT_TRUE(Data & Present);
    EXPECT_EQ(Code >> 40 & 0x1E, 0x1Au); // code, readable
    EXPECT_EQ(Data >> 40 & 0x1E, 0x12u); // data, writable
}

TEST_F(ExceptionTables, SegmentRegistersNameTheKernels)
{
    EXPECT_EQ(FakeHardware::LoadedSegments().Code, KernelCodeSelector);
    EXPECT_EQ(FakeHardware::LoadedSegments().Data, KernelDataSelector);
}

// Without CR4.MCE a machine check shuts the processor down instead of
// reaching its gate.
TEST_F(ExceptionTables, MachineChecksOnRestOfCr4Kept)
{
    FakeHardware::SetControlRegisters(0, 0, 0x6A0);
    InstallExceptionHandling();
    EXPECT_EQ(Instructions::ReadCR4(), 0x6E0u);
    FakeHardware::SetControlRegisters(0, 0, 0x20);
    InstallExceptionHandling();
    EXPECT_EQ(Instructions::ReadCR4(), 0x60u);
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

// Each interrupt stack's top lies in the storage of the stack of its name:
// a top one stack off runs the handler on another's frames, one past the
// storage's end on whatever lies above it.
TEST_F(ExceptionTables, EachInterruptStackTopLiesInItsOwnStack)
{
    const struct
    {
        InterruptStack Number;
        KernelStackId Stack;
    } Stacks[] = {{DoubleFaultStack, KernelStackId::DoubleFault},
                  {NmiStack, KernelStackId::Nmi},
                  {MachineCheckStack, KernelStackId::MachineCheck},
                  {StackFaultStack, KernelStackId::StackFault}};
    for (const auto &S : Stacks)
    {
        const uint64_t Top = Ist(S.Number);
        const StackBounds Own = KernelStackBounds(S.Stack);
        EXPECT_GT(Top, Own.Bottom) << KernelStackName(S.Stack);
        EXPECT_LE(Top, Own.Top) << KernelStackName(S.Stack);
        EXPECT_EQ(Top % 16, 0u) << KernelStackName(S.Stack);
    }
    EXPECT_EQ(Ist(5), 0u);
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
        EXPECT_EQ(G.Ist, OwnStack(Vector)) << Vector;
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
        const uint8_t Ist = OwnStack(Vector);
        const uint8_t Expected[16] = {uint8_t(Stub), uint8_t(Stub >> 8), uint8_t(KernelCodeSelector),
                                      uint8_t(KernelCodeSelector >> 8), Ist, 0x8E, uint8_t(Stub >> 16),
                                      uint8_t(Stub >> 24), uint8_t(Stub >> 32), uint8_t(Stub >> 40),
                                      uint8_t(Stub >> 48), uint8_t(Stub >> 56), 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(Table + 16 * Vector, Expected, 16), 0) << "vector " << Vector;
    }
}
