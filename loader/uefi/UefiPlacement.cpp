#include "UefiPlacement.hpp"
#include "Bytes.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t PAGE = 0x1000;
    }

    UefiLowPlan PlanUefiLowMemory(uint64_t BlockEnd, uint64_t PieceBase, uint64_t FileSize, uint64_t KernelSpan,
                                  uint64_t Reserved, uint64_t Working, uint64_t Terminal)
    {
        UefiLowPlan Plan{};
        uint64_t File = AlignUp(FileSize ? FileSize : PAGE, PAGE);
        uint64_t Kernel = AlignUp(KernelSpan ? KernelSpan : PAGE, PAGE);
        // What the block holds above the file beyond its named pieces, and
        // the two small pieces, come out of the working memory first.
        uint64_t Smaller = Terminal < UEFI_RECORDED_TERMINAL ? UEFI_RECORDED_TERMINAL - Terminal : 0;
        uint64_t Above = UEFI_BLOCK_ABOVE_FILE > Reserved + Smaller ? UEFI_BLOCK_ABOVE_FILE - Smaller : AlignUp(Reserved, PAGE);
        uint64_t Used = (Above - Reserved) + UEFI_BELOW_KERNEL + UEFI_PIECE_SIZE;
        Plan.Rest = Working > Used ? AlignUp(Working - Used, PAGE) : 0;

        Plan.Block.Size = Above + File;
        Plan.Kernel.Size = Kernel;
        Plan.BelowKernel.Size = UEFI_BELOW_KERNEL;
        Plan.Piece.Size = UEFI_PIECE_SIZE;
        uint64_t Below = Above + File + Kernel + UEFI_BELOW_KERNEL;
        if (BlockEnd < Below + PAGE)
            return Plan;
        Plan.Block.Base = BlockEnd - Plan.Block.Size;
        Plan.Kernel.Base = Plan.Block.Base - Kernel;
        Plan.BelowKernel.Base = Plan.Kernel.Base - UEFI_BELOW_KERNEL;
        Plan.Piece.Base = PieceBase;
        // The piece lies above the block at every size the firmware can
        // run in; a layout where they meet is not the one recorded.
        Plan.Fits = PieceBase >= BlockEnd;
        return Plan;
    }
}
