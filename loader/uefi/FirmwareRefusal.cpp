#include "FirmwareRefusal.hpp"
#include "Hardware.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t MICROSECONDS = 1000000;

        EFI_SYSTEM_TABLE *Firmware;
        EFI_HANDLE ImageHandle;
        uint64_t WaitSeconds = DEFAULT_REFUSAL_WAIT;

        // Neighbouring allocations share an entry, so that page-by-page
        // allocations (the page tables) take few.
        constexpr int MAX_RECORDED = 256;
        struct Pages
        {
            uint64_t Base, Count;
        } Recorded[MAX_RECORDED];
        int RecordedCount;

        // A line of the loader's bytes on the firmware's console and on
        // port 0xE9 (the tests' copy of what the screen shows).
        void Say(const Message &Line, bool ToPort)
        {
            CHAR16 Wide[Message::Capacity + 3];
            uint64_t n = 0;
            for (; n < Line.Length(); n++)
                Wide[n] = CHAR16(uint8_t(Line.CString()[n]));
            Wide[n++] = '\r';
            Wide[n++] = '\n';
            Wide[n] = 0;
            if (Firmware->ConOut)
                Firmware->ConOut->OutputString(Firmware->ConOut, Wide);
            if (ToPort)
            {
                Hardware::OutBytes(Hardware::TERMINAL_PORT, Line.CString(), Line.Length());
                Hardware::Out8(Hardware::TERMINAL_PORT, '\n');
            }
        }

        // Port 0xE9 has the refusal already (Hardware::Refuse).
        void ReturnToFirmware(const Message &Line)
        {
            Say(Line, false);
            Message Notice;
            Notice.Add("returning to the firmware in ").AddDecimal(WaitSeconds).Add(" s");
            Say(Notice, true);
            EFI_BOOT_SERVICES *Boot = Firmware->BootServices;
            for (uint64_t i = 0; i < WaitSeconds; i++)
                Boot->Stall(MICROSECONDS);
            for (int i = 0; i < RecordedCount; i++)
                Boot->FreePages(Recorded[i].Base, Recorded[i].Count);
            RecordedCount = 0;
            Boot->Exit(ImageHandle, EFI_LOAD_ERROR, 0, nullptr);
            // Only a firmware that cannot end the image gets here: halt.
        }
    }

    void ReturnToFirmwareOnRefusal(EFI_SYSTEM_TABLE *System, EFI_HANDLE Image)
    {
        Firmware = System;
        ImageHandle = Image;
        Hardware::RefuseThroughFirmware(&ReturnToFirmware);
    }

    void SetRefusalWait(uint64_t Seconds) { WaitSeconds = Seconds; }

    void RecordAllocation(uint64_t Base, uint64_t Count)
    {
        for (int i = 0; i < RecordedCount; i++)
        {
            Pages &P = Recorded[i];
            if (Base + Count * EFI_PAGE_SIZE == P.Base)
            {
                P.Base = Base;
                P.Count += Count;
                return;
            }
            if (P.Base + P.Count * EFI_PAGE_SIZE == Base)
            {
                P.Count += Count;
                return;
            }
        }
        // Past the list the pages stay the firmware's loader data: only a
        // refusal leaves them behind.
        if (RecordedCount < MAX_RECORDED)
            Recorded[RecordedCount++] = {Base, Count};
    }

    void StopReturningToFirmware() { Hardware::RefuseThroughFirmware(nullptr); }
}
