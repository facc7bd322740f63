/*
 * Helpers for tests of memory maps: they copy a MemoryMapBuilder into a plain vector, compare and
 * print such vectors, and build a multiboot map as raw bytes. ExpectProtocolShape checks the rules
 * a finished map must keep and prints the whole map when one is broken.
 */
#pragma once
// What the loader's host tests check of every memory map, and how they
// write a multiboot map.
#include "MemoryMap.hpp"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace MapChecks
{
    using Loader::MapEntry;
    using Loader::MemoryMapBuilder;

    // Memory map types as the Limine protocol numbers them; 3 and 4 have no name here.
    constexpr uint64_t USABLE = 0, RESERVED = 1, ACPI_RECLAIMABLE = 2, RECLAIMABLE = 5, KERNEL = 6, FRAMEBUFFER = 7;

    inline std::vector<MapEntry> Entries(const MemoryMapBuilder &Map)
    {
        std::vector<MapEntry> Out;
        for (int i = 0; i < Map.Size(); i++)
            Out.push_back(Map[i]);
        return Out;
    }

    // Order counts: the same entries in another order are not the same map.
    inline bool Same(const std::vector<MapEntry> &A, const std::vector<MapEntry> &B)
    {
        if (A.size() != B.size())
            return false;
        for (size_t i = 0; i < A.size(); i++)
            if (A[i].Base != B[i].Base || A[i].Length != B[i].Length || A[i].Type != B[i].Type)
                return false;
        return true;
    }

    inline std::string Show(const std::vector<MapEntry> &Map)
    {
        std::string Out;
        char Line[80];
        for (const MapEntry &E : Map)
        {
            // The longest line, two 64-bit hex numbers and a 20-digit type, takes 62 bytes with
            // its final zero and fits.
            snprintf(Line, sizeof(Line), "  %#llx %#llx %llu\n", (unsigned long long)E.Base, (unsigned long long)E.Length, (unsigned long long)E.Type);
            Out += Line;
        }
        return Out;
    }

    inline std::vector<uint8_t> MultibootMap(std::initializer_list<std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>> Items)
    {
        std::vector<uint8_t> Out;
        for (auto [Size, Base, Length, Type] : Items)
        {
            // The size field does not count its own 4 bytes, so a Size of 20 takes 24 bytes. A
            // smaller Size is written as given but still takes 24, and a reader stepping by it
            // lands inside the entry.
            size_t At = Out.size();
            Out.resize(At + 4 + std::max<uint32_t>(Size, 20)); // room to write even a malformed one
            std::memcpy(&Out[At], &Size, 4);
            std::memcpy(&Out[At + 4], &Base, 8);
            std::memcpy(&Out[At + 12], &Length, 8);
            std::memcpy(&Out[At + 20], &Type, 4);
        }
        return Out;
    }

    // What the protocol promises of every map the kernel gets.
    inline void ExpectProtocolShape(const MemoryMapBuilder &Map)
    {
        std::vector<MapEntry> E = Entries(Map);
        for (size_t i = 0; i < E.size(); i++)
        {
            if (i)
            {
                EXPECT_LE(E[i - 1].Base, E[i].Base) << "not sorted at " << i << "\n" << Show(E);
            }
            // Only these two types must be page-aligned, start above the first page and overlap no
            // entry of any type. Others may overlap among themselves.
            bool Strict = E[i].Type == USABLE || E[i].Type == RECLAIMABLE;
            if (!Strict)
                continue;
            EXPECT_EQ(E[i].Base % 4096, 0u) << Show(E);
            EXPECT_EQ(E[i].Length % 4096, 0u) << Show(E);
            EXPECT_GE(E[i].Base, 0x1000u) << Show(E);
            for (size_t j = 0; j < E.size(); j++)
                if (j != i)
                {
                    // Entries that merely touch pass: one ending at 0x3000 and one starting there
                    // share no byte.
                    EXPECT_FALSE(E[j].Base < E[i].End() && E[i].Base < E[j].End())
                        << "entry " << i << " overlaps " << j << "\n" << Show(E);
                }
        }
    }
}
using namespace MapChecks;
