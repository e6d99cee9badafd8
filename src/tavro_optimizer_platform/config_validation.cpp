/*
 * Checks a whole optimizer configuration and refuses it at the first broken rule, with a message
 * that names the offending key. TavroOptimizerConfig::validate calls the section validators in a
 * fixed order, and later ones lean on what earlier ones have settled. The text helpers trim, fold
 * case and quote values, with one UTF-8 decoder beneath the trimming, quoting and code point
 * searches. Nothing is changed or remembered between calls, so the validators can also be used one
 * at a time. The last part copies the per-call cost estimates of a configuration into budget
 * records and writes them as JSON.
 */
#include "tavro_optimizer_platform/config_validation.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tavro_optimizer_platform/proposer_auth.hpp"

namespace tavro_optimizer_platform {

// ---------------------------------------------------------------------------------------------
// Vocabulary

namespace {

// Both ends are inclusive, so a single code point is written with the same value twice, as in
// {0xAD, 0xAD}.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points written as \u{...} in the quoted form: the general categories Cc, Cf, Cs, Co,
// Cn, Zl, Zp and Zs (except the space itself) and the Grapheme_Extend property, Unicode 14.
constexpr CodePointRange kEscapedCodePoints[] = {
    {0x0, 0x1F}, {0x7F, 0xA0}, {0xAD, 0xAD}, {0x300, 0x36F}, {0x378, 0x379}, {0x380, 0x383},
    {0x38B, 0x38B}, {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x483, 0x489}, {0x530, 0x530}, {0x557, 0x558},
    {0x58B, 0x58C}, {0x590, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5CF},
    {0x5EB, 0x5EE}, {0x5F5, 0x605}, {0x610, 0x61A}, {0x61C, 0x61C}, {0x64B, 0x65F}, {0x670, 0x670},
    {0x6D6, 0x6DD}, {0x6DF, 0x6E4}, {0x6E7, 0x6E8}, {0x6EA, 0x6ED}, {0x70E, 0x70F}, {0x711, 0x711},
    {0x730, 0x74C}, {0x7A6, 0x7B0}, {0x7B2, 0x7BF}, {0x7EB, 0x7F3}, {0x7FB, 0x7FD}, {0x816, 0x819},
    {0x81B, 0x823}, {0x825, 0x827}, {0x829, 0x82F}, {0x83F, 0x83F}, {0x859, 0x85D}, {0x85F, 0x85F},
    {0x86B, 0x86F}, {0x88F, 0x89F}, {0x8CA, 0x902}, {0x93A, 0x93A}, {0x93C, 0x93C}, {0x941, 0x948},
    {0x94D, 0x94D}, {0x951, 0x957}, {0x962, 0x963}, {0x981, 0x981}, {0x984, 0x984}, {0x98D, 0x98E},
    {0x991, 0x992}, {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BC}, {0x9BE, 0x9BE},
    {0x9C1, 0x9C6}, {0x9C9, 0x9CA}, {0x9CD, 0x9CD}, {0x9CF, 0x9DB}, {0x9DE, 0x9DE}, {0x9E2, 0x9E5},
    {0x9FE, 0xA02}, {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12}, {0xA29, 0xA29}, {0xA31, 0xA31},
    {0xA34, 0xA34}, {0xA37, 0xA37}, {0xA3A, 0xA3D}, {0xA41, 0xA58}, {0xA5D, 0xA5D}, {0xA5F, 0xA65},
    {0xA70, 0xA71}, {0xA75, 0xA75}, {0xA77, 0xA82}, {0xA84, 0xA84}, {0xA8E, 0xA8E}, {0xA92, 0xA92},
    {0xAA9, 0xAA9}, {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABC}, {0xAC1, 0xAC8}, {0xACA, 0xACA},
    {0xACD, 0xACF}, {0xAD1, 0xADF}, {0xAE2, 0xAE5}, {0xAF2, 0xAF8}, {0xAFA, 0xB01}, {0xB04, 0xB04},
    {0xB0D, 0xB0E}, {0xB11, 0xB12}, {0xB29, 0xB29}, {0xB31, 0xB31}, {0xB34, 0xB34}, {0xB3A, 0xB3C},
    {0xB3E, 0xB3F}, {0xB41, 0xB46}, {0xB49, 0xB4A}, {0xB4D, 0xB5B}, {0xB5E, 0xB5E}, {0xB62, 0xB65},
    {0xB78, 0xB82}, {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98}, {0xB9B, 0xB9B},
    {0xB9D, 0xB9D}, {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD}, {0xBBA, 0xBBE}, {0xBC0, 0xBC0},
    {0xBC3, 0xBC5}, {0xBC9, 0xBC9}, {0xBCD, 0xBCF}, {0xBD1, 0xBE5}, {0xBFB, 0xC00}, {0xC04, 0xC04},
    {0xC0D, 0xC0D}, {0xC11, 0xC11}, {0xC29, 0xC29}, {0xC3A, 0xC3C}, {0xC3E, 0xC40}, {0xC45, 0xC57},
    {0xC5B, 0xC5C}, {0xC5E, 0xC5F}, {0xC62, 0xC65}, {0xC70, 0xC76}, {0xC81, 0xC81}, {0xC8D, 0xC8D},
    {0xC91, 0xC91}, {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBC}, {0xCBF, 0xCBF}, {0xCC2, 0xCC2},
    {0xCC5, 0xCC6}, {0xCC9, 0xCC9}, {0xCCC, 0xCDC}, {0xCDF, 0xCDF}, {0xCE2, 0xCE5}, {0xCF0, 0xCF0},
    {0xCF3, 0xD01}, {0xD0D, 0xD0D}, {0xD11, 0xD11}, {0xD3B, 0xD3C}, {0xD3E, 0xD3E}, {0xD41, 0xD45},
    {0xD49, 0xD49}, {0xD4D, 0xD4D}, {0xD50, 0xD53}, {0xD57, 0xD57}, {0xD62, 0xD65}, {0xD80, 0xD81},
    {0xD84, 0xD84}, {0xD97, 0xD99}, {0xDB2, 0xDB2}, {0xDBC, 0xDBC}, {0xDBE, 0xDBF}, {0xDC7, 0xDCF},
    {0xDD2, 0xDD7}, {0xDDF, 0xDE5}, {0xDF0, 0xDF1}, {0xDF5, 0xE00}, {0xE31, 0xE31}, {0xE34, 0xE3E},
    {0xE47, 0xE4E}, {0xE5C, 0xE80}, {0xE83, 0xE83}, {0xE85, 0xE85}, {0xE8B, 0xE8B}, {0xEA4, 0xEA4},
    {0xEA6, 0xEA6}, {0xEB1, 0xEB1}, {0xEB4, 0xEBC}, {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xECF},
    {0xEDA, 0xEDB}, {0xEE0, 0xEFF}, {0xF18, 0xF19}, {0xF35, 0xF35}, {0xF37, 0xF37}, {0xF39, 0xF39},
    {0xF48, 0xF48}, {0xF6D, 0xF7E}, {0xF80, 0xF84}, {0xF86, 0xF87}, {0xF8D, 0xFBD}, {0xFC6, 0xFC6},
    {0xFCD, 0xFCD}, {0xFDB, 0xFFF}, {0x102D, 0x1030}, {0x1032, 0x1037}, {0x1039, 0x103A},
    {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060}, {0x1071, 0x1074}, {0x1082, 0x1082},
    {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D}, {0x10C6, 0x10C6}, {0x10C8, 0x10CC},
    {0x10CE, 0x10CF}, {0x1249, 0x1249}, {0x124E, 0x124F}, {0x1257, 0x1257}, {0x1259, 0x1259},
    {0x125E, 0x125F}, {0x1289, 0x1289}, {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7},
    {0x12BF, 0x12BF}, {0x12C1, 0x12C1}, {0x12C6, 0x12C7}, {0x12D7, 0x12D7}, {0x1311, 0x1311},
    {0x1316, 0x1317}, {0x135B, 0x135F}, {0x137D, 0x137F}, {0x139A, 0x139F}, {0x13F6, 0x13F7},
    {0x13FE, 0x13FF}, {0x1680, 0x1680}, {0x169D, 0x169F}, {0x16F9, 0x16FF}, {0x1712, 0x1714},
    {0x1716, 0x171E}, {0x1732, 0x1733}, {0x1737, 0x173F}, {0x1752, 0x175F}, {0x176D, 0x176D},
    {0x1771, 0x177F}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3},
    {0x17DD, 0x17DF}, {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180B, 0x180F}, {0x181A, 0x181F},
    {0x1879, 0x187F}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x18AB, 0x18AF}, {0x18F6, 0x18FF},
    {0x191F, 0x1922}, {0x1927, 0x1928}, {0x192C, 0x192F}, {0x1932, 0x1932}, {0x1939, 0x193F},
    {0x1941, 0x1943}, {0x196E, 0x196F}, {0x1975, 0x197F}, {0x19AC, 0x19AF}, {0x19CA, 0x19CF},
    {0x19DB, 0x19DD}, {0x1A17, 0x1A18}, {0x1A1B, 0x1A1D}, {0x1A56, 0x1A56}, {0x1A58, 0x1A60},
    {0x1A62, 0x1A62}, {0x1A65, 0x1A6C}, {0x1A73, 0x1A7F}, {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F},
    {0x1AAE, 0x1B03}, {0x1B34, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42}, {0x1B4D, 0x1B4F},
    {0x1B6B, 0x1B73}, {0x1B7F, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD},
    {0x1BE6, 0x1BE6}, {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1}, {0x1BF4, 0x1BFB},
    {0x1C2C, 0x1C33}, {0x1C36, 0x1C3A}, {0x1C4A, 0x1C4C}, {0x1C89, 0x1C8F}, {0x1CBB, 0x1CBC},
    {0x1CC8, 0x1CD2}, {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4},
    {0x1CF8, 0x1CF9}, {0x1CFB, 0x1CFF}, {0x1DC0, 0x1DFF}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F},
    {0x1F46, 0x1F47}, {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A}, {0x1F5C, 0x1F5C},
    {0x1F5E, 0x1F5E}, {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5}, {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5},
    {0x1FDC, 0x1FDC}, {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C1, 0x20FF},
    {0x218C, 0x218F}, {0x2427, 0x243F}, {0x244B, 0x245F}, {0x2B74, 0x2B75}, {0x2B96, 0x2B96},
    {0x2CEF, 0x2CF1}, {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F},
    {0x2D68, 0x2D6E}, {0x2D71, 0x2D7F}, {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7}, {0x2DAF, 0x2DAF},
    {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7}, {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7},
    {0x2DDF, 0x2DFF}, {0x2E5E, 0x2E7F}, {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF},
    {0x2FFC, 0x3000}, {0x302A, 0x302F}, {0x3040, 0x3040}, {0x3097, 0x309A}, {0x3100, 0x3104},
    {0x3130, 0x3130}, {0x318F, 0x318F}, {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0xA48D, 0xA48F},
    {0xA4C7, 0xA4CF}, {0xA62C, 0xA63F}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F},
    {0xA6F0, 0xA6F1}, {0xA6F8, 0xA6FF}, {0xA7CB, 0xA7CF}, {0xA7D2, 0xA7D2}, {0xA7D4, 0xA7D4},
    {0xA7DA, 0xA7F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826},
    {0xA82C, 0xA82F}, {0xA83A, 0xA83F}, {0xA878, 0xA87F}, {0xA8C4, 0xA8CD}, {0xA8DA, 0xA8F1},
    {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA951}, {0xA954, 0xA95E}, {0xA97D, 0xA982},
    {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9CE, 0xA9CE}, {0xA9DA, 0xA9DD},
    {0xA9E5, 0xA9E5}, {0xA9FF, 0xA9FF}, {0xAA29, 0xAA2E}, {0xAA31, 0xAA32}, {0xAA35, 0xAA3F},
    {0xAA43, 0xAA43}, {0xAA4C, 0xAA4C}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B}, {0xAA7C, 0xAA7C},
    {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1},
    {0xAAC3, 0xAADA}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAB00}, {0xAB07, 0xAB08}, {0xAB0F, 0xAB10},
    {0xAB17, 0xAB1F}, {0xAB27, 0xAB27}, {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F}, {0xABE5, 0xABE5},
    {0xABE8, 0xABE8}, {0xABED, 0xABEF}, {0xABFA, 0xABFF}, {0xD7A4, 0xD7AF}, {0xD7C7, 0xD7CA},
    {0xD7FC, 0xF8FF}, {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF}, {0xFB07, 0xFB12}, {0xFB18, 0xFB1C},
    {0xFB1E, 0xFB1E}, {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F}, {0xFB42, 0xFB42},
    {0xFB45, 0xFB45}, {0xFBC3, 0xFBD2}, {0xFD90, 0xFD91}, {0xFDC8, 0xFDCE}, {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F}, {0xFE1A, 0xFE2F}, {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F},
    {0xFE75, 0xFE75}, {0xFEFD, 0xFF00}, {0xFF9E, 0xFF9F}, {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9},
    {0xFFD0, 0xFFD1}, {0xFFD8, 0xFFD9}, {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0x1000C, 0x1000C}, {0x10027, 0x10027}, {0x1003B, 0x1003B},
    {0x1003E, 0x1003E}, {0x1004E, 0x1004F}, {0x1005E, 0x1007F}, {0x100FB, 0x100FF},
    {0x10103, 0x10106}, {0x10134, 0x10136}, {0x1018F, 0x1018F}, {0x1019D, 0x1019F},
    {0x101A1, 0x101CF}, {0x101FD, 0x1027F}, {0x1029D, 0x1029F}, {0x102D1, 0x102E0},
    {0x102FC, 0x102FF}, {0x10324, 0x1032C}, {0x1034B, 0x1034F}, {0x10376, 0x1037F},
    {0x1039E, 0x1039E}, {0x103C4, 0x103C7}, {0x103D6, 0x103FF}, {0x1049E, 0x1049F},
    {0x104AA, 0x104AF}, {0x104D4, 0x104D7}, {0x104FC, 0x104FF}, {0x10528, 0x1052F},
    {0x10564, 0x1056E}, {0x1057B, 0x1057B}, {0x1058B, 0x1058B}, {0x10593, 0x10593},
    {0x10596, 0x10596}, {0x105A2, 0x105A2}, {0x105B2, 0x105B2}, {0x105BA, 0x105BA},
    {0x105BD, 0x105FF}, {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x1077F},
    {0x10786, 0x10786}, {0x107B1, 0x107B1}, {0x107BB, 0x107FF}, {0x10806, 0x10807},
    {0x10809, 0x10809}, {0x10836, 0x10836}, {0x10839, 0x1083B}, {0x1083D, 0x1083E},
    {0x10856, 0x10856}, {0x1089F, 0x108A6}, {0x108B0, 0x108DF}, {0x108F3, 0x108F3},
    {0x108F6, 0x108FA}, {0x1091C, 0x1091E}, {0x1093A, 0x1093E}, {0x10940, 0x1097F},
    {0x109B8, 0x109BB}, {0x109D0, 0x109D1}, {0x10A01, 0x10A0F}, {0x10A14, 0x10A14},
    {0x10A18, 0x10A18}, {0x10A36, 0x10A3F}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F},
    {0x10AA0, 0x10ABF}, {0x10AE5, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38},
    {0x10B56, 0x10B57}, {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8},
    {0x10BB0, 0x10BFF}, {0x10C49, 0x10C7F}, {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9},
    {0x10D24, 0x10D2F}, {0x10D3A, 0x10E5F}, {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAC},
    {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F46, 0x10F50},
    {0x10F5A, 0x10F6F}, {0x10F82, 0x10F85}, {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF},
    {0x10FF7, 0x10FFF}, {0x11001, 0x11001}, {0x11038, 0x11046}, {0x1104E, 0x11051},
    {0x11070, 0x11070}, {0x11073, 0x11074}, {0x11076, 0x11081}, {0x110B3, 0x110B6},
    {0x110B9, 0x110BA}, {0x110BD, 0x110BD}, {0x110C2, 0x110CF}, {0x110E9, 0x110EF},
    {0x110FA, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11135}, {0x11148, 0x1114F},
    {0x11173, 0x11173}, {0x11177, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC},
    {0x111CF, 0x111CF}, {0x111E0, 0x111E0}, {0x111F5, 0x111FF}, {0x11212, 0x11212},
    {0x1122F, 0x11231}, {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1127F},
    {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128E, 0x1128E}, {0x1129E, 0x1129E},
    {0x112AA, 0x112AF}, {0x112DF, 0x112DF}, {0x112E3, 0x112EF}, {0x112FA, 0x11301},
    {0x11304, 0x11304}, {0x1130D, 0x1130E}, {0x11311, 0x11312}, {0x11329, 0x11329},
    {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133C}, {0x1133E, 0x1133E},
    {0x11340, 0x11340}, {0x11345, 0x11346}, {0x11349, 0x1134A}, {0x1134E, 0x1134F},
    {0x11351, 0x1135C}, {0x11364, 0x113FF}, {0x11438, 0x1143F}, {0x11442, 0x11444},
    {0x11446, 0x11446}, {0x1145C, 0x1145C}, {0x1145E, 0x1145E}, {0x11462, 0x1147F},
    {0x114B0, 0x114B0}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BD, 0x114BD},
    {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x114C8, 0x114CF}, {0x114DA, 0x1157F},
    {0x115AF, 0x115AF}, {0x115B2, 0x115B7}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0},
    {0x115DC, 0x115FF}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
    {0x11645, 0x1164F}, {0x1165A, 0x1165F}, {0x1166D, 0x1167F}, {0x116AB, 0x116AB},
    {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x116BA, 0x116BF},
    {0x116CA, 0x116FF}, {0x1171B, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172F},
    {0x11747, 0x117FF}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x1183C, 0x1189F},
    {0x118F3, 0x118FE}, {0x11907, 0x11908}, {0x1190A, 0x1190B}, {0x11914, 0x11914},
    {0x11917, 0x11917}, {0x11930, 0x11930}, {0x11936, 0x11936}, {0x11939, 0x1193C},
    {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x11947, 0x1194F}, {0x1195A, 0x1199F},
    {0x119A8, 0x119A9}, {0x119D4, 0x119DB}, {0x119E0, 0x119E0}, {0x119E5, 0x119FF},
    {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A4F},
    {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99},
    {0x11AA3, 0x11AAF}, {0x11AF9, 0x11BFF}, {0x11C09, 0x11C09}, {0x11C30, 0x11C3D},
    {0x11C3F, 0x11C3F}, {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F}, {0x11C90, 0x11CA8},
    {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CFF}, {0x11D07, 0x11D07},
    {0x11D0A, 0x11D0A}, {0x11D31, 0x11D45}, {0x11D47, 0x11D4F}, {0x11D5A, 0x11D5F},
    {0x11D66, 0x11D66}, {0x11D69, 0x11D69}, {0x11D8F, 0x11D92}, {0x11D95, 0x11D95},
    {0x11D97, 0x11D97}, {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF}, {0x11EF3, 0x11EF4},
    {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF}, {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF},
    {0x1246F, 0x1246F}, {0x12475, 0x1247F}, {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF},
    {0x1342F, 0x143FF}, {0x14647, 0x167FF}, {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F},
    {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF}, {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AF4},
    {0x16AF6, 0x16AFF}, {0x16B30, 0x16B36}, {0x16B46, 0x16B4F}, {0x16B5A, 0x16B5A},
    {0x16B62, 0x16B62}, {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F}, {0x16E9B, 0x16EFF},
    {0x16F4B, 0x16F4F}, {0x16F88, 0x16F92}, {0x16FA0, 0x16FDF}, {0x16FE4, 0x16FEF},
    {0x16FF2, 0x16FFF}, {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF}, {0x18D09, 0x1AFEF},
    {0x1AFF4, 0x1AFF4}, {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF}, {0x1B123, 0x1B14F},
    {0x1B153, 0x1B163}, {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF}, {0x1BC6B, 0x1BC6F},
    {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B}, {0x1BC9D, 0x1BC9E},
    {0x1BCA0, 0x1CF4F}, {0x1CFC4, 0x1CFFF}, {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128},
    {0x1D165, 0x1D165}, {0x1D167, 0x1D169}, {0x1D16E, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1D1EB, 0x1D1FF}, {0x1D242, 0x1D244}, {0x1D246, 0x1D2DF},
    {0x1D2F4, 0x1D2FF}, {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF}, {0x1D455, 0x1D455},
    {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1}, {0x1D4A3, 0x1D4A4}, {0x1D4A7, 0x1D4A8},
    {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC}, {0x1D4C4, 0x1D4C4},
    {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515}, {0x1D51D, 0x1D51D},
    {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545}, {0x1D547, 0x1D549},
    {0x1D551, 0x1D551}, {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD}, {0x1DA00, 0x1DA36},
    {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA8C, 0x1DEFF},
    {0x1DF1F, 0x1E0FF}, {0x1E12D, 0x1E136}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D},
    {0x1E150, 0x1E28F}, {0x1E2AE, 0x1E2BF}, {0x1E2EC, 0x1E2EF}, {0x1E2FA, 0x1E2FE},
    {0x1E300, 0x1E7DF}, {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC}, {0x1E7EF, 0x1E7EF},
    {0x1E7FF, 0x1E7FF}, {0x1E8C5, 0x1E8C6}, {0x1E8D0, 0x1E8FF}, {0x1E944, 0x1E94A},
    {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D}, {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00},
    {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04}, {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23},
    {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28}, {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38},
    {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41}, {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48},
    {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C}, {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53},
    {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58}, {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C},
    {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60}, {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66},
    {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73}, {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D},
    {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A}, {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4},
    {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF}, {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F},
    {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0}, {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0},
    {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5}, {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F},
    {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F}, {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DC},
    {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF},
    {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F},
    {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF},
    {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F}, {0x1FA75, 0x1FA77}, {0x1FA7D, 0x1FA7F},
    {0x1FA87, 0x1FA8F}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABF}, {0x1FAC6, 0x1FACF},
    {0x1FADA, 0x1FADF}, {0x1FAE8, 0x1FAEF}, {0x1FAF7, 0x1FAFF}, {0x1FB93, 0x1FB93},
    {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF}, {0x2A6E0, 0x2A6FF}, {0x2B739, 0x2B73F},
    {0x2B81E, 0x2B81F}, {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF},
    {0x3134B, 0x10FFFF},
};

// Binary search over the ranges, which therefore must stay sorted by first and must not overlap.
// upper_bound finds the first range that starts after c, so the range before it is the only one
// that can hold c. For 0xAD that range is {0xAD, 0xAD} and the answer is true; for 0xB0 it is the
// same range, but 0xB0 lies past its last value, so the answer is false.
bool is_escaped_code_point(char32_t c) {
  auto it = std::upper_bound(std::begin(kEscapedCodePoints), std::end(kEscapedCodePoints), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  // Stepping back from the first element would be undefined, hence the first test. The table
  // starts at 0x0, so the test holds for every c as long as that range stays.
  return it != std::begin(kEscapedCodePoints) && c <= std::prev(it)->last;
}

// These are the code points with the Unicode White_Space property. The zero width space U+200B is
// not one of them, so text made of it alone does not count as blank, though quoted_value shows it
// escaped.
bool is_white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The length of the UTF-8 sequence that `lead` starts, 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  // Each test shifts the payload bits away and compares the marker that is left: 0xC3 >> 5 is 0x6
  // and gives 2, 0xE2 >> 4 is 0xE and gives 3, 0xF0 >> 3 is 0x1E and gives 4. A continuation byte
  // such as 0x82 matches no marker and gives 0.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

// Decodes the code point at `pos` of valid UTF-8 and returns it with its length in bytes. A
// byte that does not start a valid sequence counts as one non-space code point of length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative, and
  // the shifts and comparisons on it would go wrong. Callers must pass a pos below text.size().
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const std::size_t length = sequence_length(lead);
  // Covers a byte that cannot start a sequence and a sequence cut off by the end of the text.
  // Reporting length 1 and not 0 is what lets the loops of the callers move on and end.
  if (length == 0 || pos + length > text.size()) return {0xFFFD, 1};
  // The mask keeps the payload of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For
  // the bytes E2 82 AC the value starts as 0x2, becomes 0x82 after the second byte and 0x20AC
  // after the third.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    // A byte that is not of the form 10xxxxxx breaks the sequence. Only the lead is consumed then,
    // so the bytes after it are decoded on their own: 0xC3 followed by "A" gives 0xFFFD and then
    // "A".
    if ((byte(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  return {c, length};
}

}  // namespace

// Returns a view into the caller's text, not a copy, so the result lives only as long as that
// storage. Callers that pass a temporary must use the result within the same expression.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  // The end is found by scanning forward, since a UTF-8 sequence is decoded from its lead byte. It
  // moves up after each code point that is not white space, so inner spaces are kept and trailing
  // ones dropped: for " a b " begin is 1 and end is 4, which leaves "a b". Text of white space
  // alone leaves end at begin and gives an empty view.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto [c, length] = decode_at(text, pos);
    pos += length;
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

// True for empty text and for white space alone. The value itself is not trimmed, so a setting
// that passes a blank test keeps its padding.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The presence test has to come first, since dereferencing an empty optional is undefined.
bool is_blank_or_absent(const std::optional<std::string>& text) { return !text || is_blank(*text); }

// Changes the bytes A to Z only. The bytes of longer UTF-8 sequences are all 0x80 or above and
// pass through, so the text stays valid, keeps its length and does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_lower(std::string_view text) { return ascii_lower(trim_white_space(text)); }

// Lets users write enumerated values loosely: " Top-K-Pareto " becomes "top_k_pareto". The words
// it is compared with must therefore be lower case with underscores; a hyphen in such a list could
// not match anything. Where trim_lower is used alone, hyphens are kept and "higher-is-better" is
// not the same as "higher_is_better".
std::string normalize_enum_value(std::string_view text) {
  std::string out = trim_lower(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Infinity and NaN fail the finite test, and zero fails the comparison. The sibling below differs
// only in letting zero through.
bool is_positive(double value) { return std::isfinite(value) && value > 0.0; }

bool is_finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

std::string quoted_value(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out = "\"";
  // pos and length index the copy made by to_valid_utf8, not the argument, whose offsets may
  // differ. The copy must outlive the loop because the plain code points are appended from it.
  for (std::size_t pos = 0; pos < valid.size();) {
    auto [c, length] = decode_at(valid, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped_code_point(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(valid, pos, length);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

// Relies on native() being a narrow string, as it is on POSIX systems; with a wide native path
// this would not convert to a string_view.
std::string quoted_path(const std::filesystem::path& path) { return quoted_value(path.native()); }

// Keeps the order of the items and repeats duplicates: a and b give ["a", "b"], and no items give
// []. The separator goes before each item but the first, so none trails.
std::string quoted_value_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_value(items[i]);
  }
  return out + "]";
}

// Like the list form but in braces. The members come out in the sorted order of std::set, so the
// same conflict gives the same message on each run.
std::string quoted_value_set(const std::set<std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& member : members) {
    if (!first) out += ", ";
    first = false;
    out += quoted_value(member);
  }
  return out + "}";
}

// ---------------------------------------------------------------------------------------------
// Shared helpers of the validators

namespace {

// Takes a finished message and does not read it as a format, so braces in it, such as those of an
// escaped code point, are kept. The result is the error side of std::expected, which a validator
// can return directly as its Result<void>.
std::unexpected<OptimizerError> refuse(std::string message) {
  return fail(OptimizerError::config(std::move(message)));
}

// Formats first and then uses the overload above. User text belongs in the arguments and not in
// the format, so that a brace typed by a user cannot change the message.
template <typename... Args>
std::unexpected<OptimizerError> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return refuse(fmt::format(format, std::forward<Args>(args)...));
}

// Compares byte for byte. How forgiving a rule is depends on what the caller passes:
// normalize_enum_value for case, padding and hyphens, trim_lower for case and padding, or the raw
// text for an exact match.
bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test must come first. With a text of 1 byte and a suffix of 7 the unsigned
  // subtraction would wrap around, and substr would throw for a start past the end.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The ASCII control characters, DEL and the range 0x80 to 0x9F. It takes a decoded code point, not
// a byte.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Walks code points, not bytes, because a byte test would misfire: the second byte of U+20AC is
// 0x82, which looks like a control character when seen alone. Stops at the first match, and empty
// text has none.
template <typename Predicate>
bool any_code_point(std::string_view text, Predicate predicate) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, length] = decode_at(text, pos);
    if (predicate(c)) return true;
    pos += length;
  }
  return false;
}

// An image is pinned unless it is "latest" or tagged ":latest" (exact case).
bool is_pinned_image(std::string_view image) {
  // Padding is dropped before the comparison, so " app:latest " is unpinned, whereas "app:1.2" and
  // a digest reference are pinned.
  const std::string_view trimmed = trim_white_space(image);
  return trimmed != "latest" && !ends_with(trimmed, ":latest");
}

// False for an empty list, so a caller that needs at least one entry has to test empty() itself,
// as the task pool rules do.
bool any_blank_entry(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& s) { return is_blank(s); });
}

// A pair counts as blank when either side is. An empty map passes.
bool any_blank_pair(const std::map<std::string, std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& e) { return is_blank(e.first) || is_blank(e.second); });
}

// Bridges the set used to collect ids and quoted_value_list, which needs contiguous storage. The
// ids are already distinct and in order.
std::vector<std::string> sorted_ids(const std::set<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The same directory named with repeated or trailing separators, "." or "x/..".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Normalizes the text of the path and drops the empty last component that a trailing separator
  // leaves. "out/a/" and "out/./b/../a" both become the parts "out" and "a" and compare equal. The
  // disk is not consulted, so symbolic links are not followed, and a relative path does not equal
  // its absolute form.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p.lexically_normal()) {
      if (!part.empty()) out.push_back(part.native());
    }
    return out;
  };
  return components(a) == components(b);
}

// Rules compare this normalized mode and not the raw setting, so that they agree on what a
// spelling means. Messages may still quote the raw text.
std::string auth_mode_of(const ProposerConfig& proposer) {
  return proposer_auth_mode_normalized(proposer.auth_mode);
}

// "auto" with a Codex home may pick the host ChatGPT sign-in at launch; a remote substrate
// must not be handed those credentials.
Result<void> refuse_auto_host_signin(const ProposerConfig& proposer, std::string_view substrate) {
  // Explicit "chatgpt" passes this test on purpose of its callers' order: each substrate refuses
  // that mode with its own message just before calling here. Only the presence of codex_home
  // matters, not its content.
  if (auth_mode_of(proposer) == "auto" && proposer.codex_home) {
    return refuse(
        "proposer.auth_mode {} with proposer.codex_home set can resolve to the host ChatGPT "
        "sign-in, which proposer.runtime_substrate = \"{}\" does not support; use "
        "auth_mode = \"api_key\" or remove proposer.codex_home",
        quoted_value(proposer.auth_mode), substrate);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Run section

Result<void> validate_run_id(std::string_view run_id) {
  // The blank case comes first to give it the clearer message. The remaining tests look at the
  // text as written; "." and ".." are refused as whole names only, so "run..2" is accepted, while
  // "a/b" is refused because it would name two path segments.
  if (is_blank(run_id)) return refuse("run.run_id is required");
  if (run_id == "." || run_id == ".." || contains(run_id, "/") ||
      any_code_point(run_id, is_control)) {
    return refuse(
        "run.run_id must be a single directory name (no \"/\", no control characters, not "
        "\".\" or \"..\"); got {}",
        quoted_value(run_id));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Search section

Result<void> validate_gepa_objective_direction(std::string_view direction) {
  // Five spellings for each of the two directions. Case and padding are forgiven but hyphens are
  // not, since trim_lower does not turn them into underscores.
  if (one_of(trim_lower(direction), {"maximize", "max", "higher", "higher_is_better", "up",
                                     "minimize", "min", "lower", "lower_is_better", "down"})) {
    return {};
  }
  return refuse(
      "gepa.objective_directions values must be maximize/higher_is_better or "
      "minimize/lower_is_better; got {}",
      quoted_value(direction));
}

Result<void> validate_gepa_acceptance_criterion(std::string_view criterion) {
  // Normalized once, and the message shows the normalized form: "Primary-Improved" is reported as
  // "primary_improved". validate_objectives uses this function for two settings, the general
  // criterion and the minibatch one.
  const std::string normalized = normalize_enum_value(criterion);
  if (one_of(normalized, {"primary_improvement", "improvement_or_equal", "primary_or_objective",
                          "any_objective_improved", "protected_objective_guard"})) {
    return {};
  }
  return refuse(
      "gepa.acceptance_criterion must be primary_improvement, improvement_or_equal, "
      "primary_or_objective, any_objective_improved, or protected_objective_guard; got {}",
      quoted_value(normalized));
}

Result<void> validate_gepa_objective_acceptance_config(
    const GepaObjectiveAcceptanceConfig& config) {
  // Both numbers are optional and are checked only when set. Zero is allowed, while NaN, infinity
  // and negative values are refused.
  if (config.min_objective_delta && !is_finite_non_negative(*config.min_objective_delta)) {
    return refuse("gepa.objective_acceptance.min_objective_delta must be finite and non-negative");
  }
  if (config.objective_regression_tolerance &&
      !is_finite_non_negative(*config.objective_regression_tolerance)) {
    return refuse(
        "gepa.objective_acceptance.objective_regression_tolerance must be finite and "
        "non-negative");
  }
  // An empty list of protected objectives passes; only a blank name inside it is refused.
  if (any_blank_entry(config.protected_objectives)) {
    return refuse("gepa.objective_acceptance.protected_objectives entries must be non-empty");
  }
  return {};
}

Result<void> validate_gepa_candidate_selector_config(const GepaCandidateSelectorConfig& config) {
  // The name is compared in normalized form, but the message quotes what the user wrote. The two
  // numbers below are checked whenever they are set, whichever selector is named.
  if (!one_of(normalize_enum_value(config.name),
              {"pareto_weighted", "pareto", "uniform_pareto", "random", "current_best",
               "top_k_pareto", "epsilon_greedy"})) {
    return refuse(
        "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
        "current_best, top_k_pareto, or epsilon_greedy; got {}",
        quoted_value(config.name));
  }
  // Accepts 0.0 and 1.0 themselves. The upper bound needs its own test because
  // is_finite_non_negative only limits the value from below.
  if (config.epsilon && !(is_finite_non_negative(*config.epsilon) && *config.epsilon <= 1.0)) {
    return refuse("gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0");
  }
  if (config.k && *config.k == 0) {
    return refuse("gepa.candidate_selector.k must be positive when set");
  }
  return {};
}

Result<void> validate_gepa_batch_sampler_config(const GepaBatchSamplerConfig& config) {
  // The epoch width and field are judged apart from the name: a bad value is refused even if the
  // named sampler would not use it, and a missing one is not reported here.
  if (!one_of(normalize_enum_value(config.name),
              {"seeded_shuffle", "epoch_shuffled", "ordered_epoch", "stratified",
               "sequential_epoch", "stratified_by_field"})) {
    return refuse(
        "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
        "stratified; got {}",
        quoted_value(config.name));
  }
  if (config.epoch_width && *config.epoch_width == 0) {
    return refuse("gepa.batch_sampler.epoch_width must be positive when set");
  }
  if (config.field && is_blank(*config.field)) {
    return refuse("gepa.batch_sampler.field must be non-empty when set");
  }
  return {};
}

Result<void> validate_gepa_task_pools_config(const GepaTaskPoolsConfig& pools) {
  // The table pairs each key with a pointer to its list, which avoids copying the lists. Its order
  // decides which pool is reported when several are faulty.
  const std::pair<std::string_view, const std::vector<std::string>*> named[] = {
      {"gepa.task_pools.pareto", &pools.pareto},
      {"gepa.task_pools.minibatch", &pools.minibatch},
      {"gepa.task_pools.reflection", &pools.reflection},
      {"gepa.task_pools.heldout", &pools.heldout},
  };
  for (const auto& [key, ids] : named) {
    // Both tests are needed, since any_blank_entry is false for an empty list.
    if (ids->empty()) return refuse("{} must contain at least one task id", key);
    if (any_blank_entry(*ids)) return refuse("{} entries must be non-empty", key);
  }
  // A set makes the lookups cheap and folds duplicates. With minibatch a, b and reflection b, c,
  // the id a ends up in missing and the configuration is refused.
  const std::set<std::string> reflection(pools.reflection.begin(), pools.reflection.end());
  std::set<std::string> missing;
  for (const auto& id : pools.minibatch) {
    if (!reflection.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    return refuse(
        "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing "
        "from reflection: {}",
        quoted_value_list(sorted_ids(missing)));
  }
  // The union of the three pools that the search works with. Minibatch is a subset of reflection
  // by now, so inserting it adds no id, but it keeps this rule correct on its own if the one above
  // changes.
  std::set<std::string> searched(pools.pareto.begin(), pools.pareto.end());
  searched.insert(pools.minibatch.begin(), pools.minibatch.end());
  searched.insert(reflection.begin(), reflection.end());
  // Collects every shared id before refusing, so the user sees them all at once. With c in
  // reflection and c, d in heldout, the message lists c only.
  std::set<std::string> overlaps;
  for (const auto& id : pools.heldout) {
    if (searched.contains(id)) overlaps.insert(id);
  }
  if (!overlaps.empty()) {
    return refuse(
        "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
        "overlaps: {}",
        quoted_value_set(overlaps));
  }
  return {};
}

// Ties the pools to the taskset: the three search pools may use train ids only, and the heldout
// pool heldout ids only. validate_search_sections runs the pools' own rules first, so empty pools
// and blank ids are already gone when this is reached from there.
Result<void> validate_task_pools_against_taskset(const GepaTaskPoolsConfig& pools,
                                                 std::span<const std::string> train_ids,
                                                 std::span<const std::string> heldout_ids) {
  const std::set<std::string> train(train_ids.begin(), train_ids.end());
  std::set<std::string> unknown;
  // Iterates over pointers so the lists are not copied. An id that is unknown in several pools is
  // reported once, because it is gathered in a set.
  for (const auto* pool : {&pools.pareto, &pools.minibatch, &pools.reflection}) {
    for (const auto& id : *pool) {
      if (!train.contains(id)) unknown.insert(id);
    }
  }
  if (!unknown.empty()) {
    return refuse(
        "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
        "unknown: {}",
        quoted_value_list(sorted_ids(unknown)));
  }
  // The set unknown is reused and is sure to be empty here, as the function has returned
  // otherwise.
  const std::set<std::string> heldout(heldout_ids.begin(), heldout_ids.end());
  for (const auto& id : pools.heldout) {
    if (!heldout.contains(id)) unknown.insert(id);
  }
  if (!unknown.empty()) {
    return refuse("gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: {}",
                  quoted_value_list(sorted_ids(unknown)));
  }
  return {};
}

Result<void> validate_gepa_pipeline_config(const GepaPipelineConfig& pipeline) {
  // An unset mode is judged as sync_serial. validate_gepa_search_pipeline_contract still looks at
  // whether the mode was set, so the default is taken locally and not written back.
  const GepaPipelineMode mode = pipeline.mode.value_or(GepaPipelineMode::SyncSerial);
  // A staleness policy other than full is refused for async_pipelined and for sync_serial, each
  // with its own explanation. In quorvane mode neither branch applies and the policy passes.
  if (pipeline.staleness_policy != GepaStalenessPolicy::Full) {
    const auto policy = staleness_policy_display_name(pipeline.staleness_policy);
    if (mode == GepaPipelineMode::AsyncPipelined) {
      return refuse(
          "gepa.pipeline.staleness_policy = {} is reserved for quorvane; use full with "
          "async_pipelined",
          policy);
    }
    if (mode == GepaPipelineMode::SyncSerial) {
      return refuse(
          "gepa.pipeline.staleness_policy = {} is incompatible with sync_serial; use full",
          policy);
    }
  }
  // The counts are compared with zero alone, as there is no upper limit here. Each has its own
  // message so that the user learns which key to change.
  if (pipeline.max_in_flight_candidates == 0) {
    return refuse("gepa.pipeline.max_in_flight_candidates must be positive");
  }
  if (pipeline.workers.propose == 0) {
    return refuse("gepa.pipeline.workers.propose must be positive");
  }
  if (pipeline.workers.rollout == 0) {
    return refuse("gepa.pipeline.workers.rollout must be positive");
  }
  if (pipeline.workers.evaluate == 0) {
    return refuse("gepa.pipeline.workers.evaluate must be positive");
  }
  const auto& speculative = pipeline.speculative_completion;
  // The rules for speculative completion apply only when it is enabled, so a disabled section may
  // hold an alpha outside the range. That alpha must still be finite, which
  // validate_finite_settings checks.
  if (speculative.enabled) {
    if (mode != GepaPipelineMode::Quorvane) {
      return refuse("gepa.pipeline.speculative_completion requires mode = \"quorvane\"");
    }
    // Written as a negated condition so that NaN is refused too: is_positive is false for it. The
    // range leaves out 0 and includes 1.
    if (!(is_positive(speculative.alpha) && speculative.alpha <= 1.0)) {
      return refuse("gepa.pipeline.speculative_completion.alpha must be in (0, 1]");
    }
  }
  const auto& stage = pipeline.adaptive_stage_workers;
  // With min known to be at least 1, the next test also guarantees that max is at least 1.
  if (stage.min == 0) return refuse("gepa.pipeline.adaptive_stage_workers.min must be positive");
  if (stage.max < stage.min) {
    return refuse("gepa.pipeline.adaptive_stage_workers.max must be >= min");
  }
  if (stage.backlog_threshold == 0) {
    return refuse("gepa.pipeline.adaptive_stage_workers.backlog_threshold must be positive");
  }
  const auto& rollout = pipeline.adaptive_rollout_concurrency;
  // The three bounds are tested in this order so that the message points at the real cause. If max
  // were below min, no initial value could satisfy both bounds, and the complaint about initial
  // would mislead. With min 2 and max 8, an initial of 1 or 9 is refused and 2 and 8 pass.
  if (rollout.min == 0) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.min must be positive");
  }
  if (rollout.max < rollout.min) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.max must be >= min");
  }
  if (rollout.initial < rollout.min || rollout.initial > rollout.max) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.initial must be between min and max");
  }
  // The steps and the success count must be at least 1, but they are not compared with the width
  // of the range, so a step larger than max - min is accepted.
  if (rollout.increase_step == 0) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.increase_step must be positive");
  }
  if (rollout.decrease_step == 0) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.decrease_step must be positive");
  }
  if (rollout.increase_after_successes == 0) {
    return refuse(
        "gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes must be positive");
  }
  return {};
}

Result<void> validate_gepa_search_pipeline_contract(std::uint64_t proposals_per_generation,
                                                    const GepaPipelineConfig& pipeline) {
  // Whether the mode was written down is the point here, not its value. Three proposals with no
  // mode are refused, three with an explicit sync_serial pass, and a single proposal passes either
  // way.
  if (proposals_per_generation >= 2 && !pipeline.mode) {
    return refuse(
        "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set "
        "[gepa.pipeline] mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" "
        "explicitly");
  }
  return {};
}

Result<void> validate_gepa_deployment_rule(std::string_view rule) {
  // The message quotes the normalized rule, so "Best-Heldout" is reported as "best_heldout".
  const std::string normalized = normalize_enum_value(rule);
  if (one_of(normalized, {"optimization_selected", "heldout_best"})) return {};
  return refuse("gepa.deployment_rule must be optimization_selected or heldout_best; got {}",
                quoted_value(normalized));
}

Result<void> validate_gepa_leakage_config(const GepaLeakageConfig& leakage) {
  // Only padding and case are folded before the comparison. The smallest span length is required
  // to be positive under all three policies, including allow.
  const std::string policy = trim_lower(leakage.policy);
  if (!one_of(policy, {"forbid", "warn", "allow"})) {
    return refuse("gepa.leakage.policy must be forbid, warn, or allow; got {}",
                  quoted_value(policy));
  }
  if (leakage.min_span_chars == 0) return refuse("gepa.leakage.min_span_chars must be positive");
  return {};
}

namespace {

// Two overloads so that token counts and costs read alike in the limit rules. An unset value and a
// zero both give false; the floating-point version also rejects NaN and infinity.
bool set_and_positive(const std::optional<std::uint64_t>& value) { return value && *value != 0; }
bool set_and_positive(const std::optional<double>& value) { return value && is_positive(*value); }

// One message serves a missing estimate and a non-positive one, which is why it says both
// "required" and "must be positive".
std::unexpected<OptimizerError> estimate_required(std::string_view key) {
  return refuse("{} is required and must be positive when the corresponding hard limit is set",
                key);
}

// Accepts either a positive total or a positive part. With no total, no prompt estimate and a
// completion estimate of 50 the answer is true; with a total of 0 and no parts it is false.
bool has_token_estimate(const std::optional<std::uint64_t>& total,
                        const std::optional<std::uint64_t>& prompt,
                        const std::optional<std::uint64_t>& completion) {
  if (set_and_positive(total)) return true;
  // Their sum is above 0 exactly when one of them is; adding could wrap around to 0.
  return prompt.value_or(0) != 0 || completion.value_or(0) != 0;
}

}  // namespace

// Each hard limit demands an estimate of what a single call will use, for both the proposer and
// the rollouts, and the limits are treated independently. Running out of order would matter little
// for the result, but validate_limits calls this last, after each set limit and estimate has been
// found positive, so from there a refusal means that an estimate is missing.
Result<void> validate_gepa_limit_config(const GepaConfig& gepa) {
  // The cost limit is a plain number, not an optional, so zero stands for no limit in this rule
  // and asks for no estimates. The limits below are active whenever they are set.
  if (gepa.max_cost_usd > 0.0) {
    if (!set_and_positive(gepa.proposer_estimated_cost_usd)) {
      return estimate_required("gepa.proposer_estimated_cost_usd");
    }
    if (!set_and_positive(gepa.rollout_estimated_cost_usd)) {
      return estimate_required("gepa.rollout_estimated_cost_usd");
    }
  }
  if (gepa.max_prompt_tokens) {
    if (!set_and_positive(gepa.proposer_estimated_prompt_tokens)) {
      return estimate_required("gepa.proposer_estimated_prompt_tokens");
    }
    if (!set_and_positive(gepa.rollout_estimated_prompt_tokens)) {
      return estimate_required("gepa.rollout_estimated_prompt_tokens");
    }
  }
  if (gepa.max_completion_tokens) {
    if (!set_and_positive(gepa.proposer_estimated_completion_tokens)) {
      return estimate_required("gepa.proposer_estimated_completion_tokens");
    }
    if (!set_and_positive(gepa.rollout_estimated_completion_tokens)) {
      return estimate_required("gepa.rollout_estimated_completion_tokens");
    }
  }
  if (gepa.max_total_tokens) {
    // The format is held in a variable and shared by two messages, so it goes through fmt::runtime
    // and is read when the message is built. The finished string then takes the refuse overload
    // that does not format again.
    constexpr std::string_view kTokenEstimate =
        "{} requires either a positive total token estimate or positive prompt/completion "
        "estimates when gepa.max_total_tokens is set";
    // Unlike the limits above, the total can be estimated in parts, so a user who already gave
    // prompt or completion estimates need not add a total.
    if (!has_token_estimate(gepa.proposer_estimated_total_tokens,
                            gepa.proposer_estimated_prompt_tokens,
                            gepa.proposer_estimated_completion_tokens)) {
      return refuse(fmt::format(fmt::runtime(kTokenEstimate), "gepa proposer token estimate"));
    }
    if (!has_token_estimate(gepa.rollout_estimated_total_tokens,
                            gepa.rollout_estimated_prompt_tokens,
                            gepa.rollout_estimated_completion_tokens)) {
      return refuse(fmt::format(fmt::runtime(kTokenEstimate), "gepa rollout token estimate"));
    }
  }
  // Only the rollout needs a time estimate. The proposer's counterpart comes from
  // proposer.timeout_seconds, as GepaRuntimeEffectBudgetEstimates::from_config shows.
  if (gepa.max_time_seconds && !set_and_positive(gepa.rollout_estimated_wall_seconds)) {
    return estimate_required("gepa.rollout_estimated_wall_seconds");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Policy, proposer and workflow sections

namespace {

// Judges a key by its name after normalization, so "X-Api-Key" becomes "x_api_key" and matches.
// The token tests are narrower on purpose of the suffix: "access_token" and "token" match, while
// "max_tokens" ends in "_tokens" and does not.
bool is_credential_shaped(std::string_view key) {
  const std::string k = normalize_enum_value(key);
  return contains(k, "api_key") || contains(k, "authorization") || ends_with(k, "_token") ||
         k == "token";
}

}  // namespace

Result<void> validate_policy_config(const TavroOptimizerConfig& config) {
  const PolicyConfig& policy = config.policy;
  // A disabled policy is accepted whatever else its section holds, including an empty provider or
  // model.
  if (!policy.enabled) return {};
  if (is_blank(policy.provider)) return refuse("policy.provider must be non-empty");
  if (is_blank(policy.model)) return refuse("policy.model must be non-empty");
  // Optional settings are tested only when present. The comparison is on the normalized text,
  // while the message quotes the text as given.
  if (policy.policy_type &&
      !one_of(normalize_enum_value(*policy.policy_type), {"dag", "react", "codex"})) {
    return refuse("policy.policy_type must be dag, react, or codex; got {}",
                  quoted_value(*policy.policy_type));
  }
  if (policy.max_tokens && *policy.max_tokens == 0) {
    return refuse("policy.max_tokens must be positive");
  }
  if (!one_of(normalize_enum_value(policy.api_family), {"responses", "chat_completions"})) {
    return refuse("policy.api_family must be chat_completions or responses; got {}",
                  quoted_value(policy.api_family));
  }
  // The message names the three main spellings; "true", "false", "1" and "0" are accepted as well.
  if (!one_of(normalize_enum_value(policy.disable_reasoning),
              {"auto", "on", "off", "true", "false", "1", "0"})) {
    return refuse("policy.disable_reasoning must be auto, on, or off; got {}",
                  quoted_value(policy.disable_reasoning));
  }
  if (!one_of(normalize_enum_value(policy.tool_call_style),
              {"openai_chat", "openai_responses", "codex_session_native", "none"})) {
    return refuse(
        "policy.tool_call_style must be openai_chat, openai_responses, codex_session_native, or "
        "none; got {}",
        quoted_value(policy.tool_call_style));
  }
  if (!one_of(normalize_enum_value(policy.proxy_mode), {"proxy_only", "assert_proxy"})) {
    return refuse("policy.proxy_mode must be proxy_only or assert_proxy; got {}",
                  quoted_value(policy.proxy_mode));
  }
  // Kept in a variable because it is compared twice. Only "proxy" brings a further demand, an
  // inference URL; "byok" has none, and any other value falls into the refusing branch.
  const std::string credential_mode = normalize_enum_value(policy.credential_mode);
  if (credential_mode == "proxy") {
    if (is_blank_or_absent(policy.inference_url)) {
      return refuse("policy.inference_url must be set when policy.credential_mode is proxy");
    }
  } else if (credential_mode != "byok") {
    return refuse("policy.credential_mode must be byok or proxy; got {}",
                  quoted_value(policy.credential_mode));
  }
  // Looks at the key names only and stops at the first hit. The message quotes the key and leaves
  // its value out, so a secret placed there is not copied into the error text.
  for (const auto& [key, value] : policy.config) {
    if (is_credential_shaped(key)) {
      return refuse("policy.config must not contain credential-shaped key {}", quoted_value(key));
    }
  }
  return {};
}

Result<void> validate_execution_mode_compat(std::string_view execution_mode) {
  // The set of accepted modes is whatever proposer_transport recognises, so this rule does not
  // keep a list of its own; the names in the message are for the reader.
  if (proposer_transport(execution_mode)) return {};
  return refuse(
      "unsupported proposer.execution_mode {}; expected stdio/local_process or websocket/ws",
      quoted_value(execution_mode));
}

namespace {

// Checks the Docker section from the image to the environment names, stopping at the first
// problem. The presence tests for the section and the image stand before the lines that
// dereference them and must stay there.
Result<void> validate_docker_substrate(const ProposerConfig& proposer) {
  if (!proposer.docker) {
    return refuse("proposer.runtime_substrate = \"docker\" requires [proposer.docker]");
  }
  const ProposerDockerConfig& docker = *proposer.docker;
  if (is_blank_or_absent(docker.image)) {
    return refuse(
        "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag or "
        "digest, do not rely on latest");
  }
  // An image that passes here is neither blank nor "latest", so the test for a leading "-" below
  // looks at a real first character.
  if (!is_pinned_image(*docker.image)) {
    return refuse("proposer.docker.image must be pinned to a non-latest tag or digest");
  }
  // The image is a word of the docker command line: a leading "-" would make it an option.
  if (trim_white_space(*docker.image).starts_with('-')) {
    return refuse("proposer.docker.image must not start with \"-\"; got {}",
                  quoted_value(*docker.image));
  }
  // Tested as written: neither a relative path nor one with a leading space starts with "/".
  if (!docker.workspace_mount_path.starts_with('/')) {
    return refuse("proposer.docker.workspace_mount_path must be an absolute container path; got {}",
                  quoted_value(docker.workspace_mount_path));
  }
  // ":" and "," separate the fields of a docker -v or --mount argument.
  if (contains(docker.workspace_mount_path, ":") || contains(docker.workspace_mount_path, ",")) {
    return refuse("proposer.docker.workspace_mount_path must not contain \":\" or \",\"; got {}",
                  quoted_value(docker.workspace_mount_path));
  }
  // An exact, case-sensitive match with no trimming, so "Bridge" is refused.
  if (!one_of(docker.network, {"bridge", "host", "none"})) {
    return refuse("proposer.docker.network must be bridge, host, or none; got {}",
                  quoted_value(docker.network));
  }
  // Handles the explicit mode; the call after it handles "auto", which could turn into the same
  // sign-in later. Removing either would leave one of the two ways open.
  if (auth_mode_of(proposer) == "chatgpt") {
    return refuse(
        "proposer.runtime_substrate = \"docker\" does not support auth_mode = \"chatgpt\" in v1; "
        "use runtime_substrate = \"local\" or api_key proposer auth");
  }
  TAVRO_TRY_VOID(refuse_auto_host_signin(proposer, "docker"));
  // Both sides of a pair are names of environment variables, one in the container and one on the
  // host, so neither may be blank.
  if (any_blank_pair(docker.extra_env)) {
    return refuse(
        "proposer.docker.extra_env entries must map non-empty container env names to non-empty "
        "host env names");
  }
  return {};
}

// Works through the Daytona section in this order: connection, sandbox source, names and paths,
// timing, execution mode, sign-in and environment. Its presence is confirmed before the reference
// to it is taken.
Result<void> validate_daytona_substrate(const ProposerConfig& proposer) {
  if (!proposer.daytona) {
    return refuse("proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]");
  }
  const ProposerDaytonaConfig& daytona = *proposer.daytona;
  if (is_blank(daytona.api_url)) return refuse("proposer.daytona.api_url must be non-empty");
  if (is_blank(daytona.api_key_env)) {
    return refuse(
        "proposer.daytona.api_key_env must name the environment variable holding the Daytona "
        "API key");
  }
  // The sandbox can come from any one of three sources, and blank text counts as missing. Setting
  // more than one is not refused.
  if (is_blank_or_absent(daytona.dockerfile_content) && is_blank_or_absent(daytona.image) &&
      is_blank_or_absent(daytona.snapshot)) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona].dockerfile_content, "
        "[proposer.daytona].image, or [proposer.daytona].snapshot");
  }
  // The image rules apply only if an image is given, because a Dockerfile or snapshot can take its
  // place.
  if (!is_blank_or_absent(daytona.image)) {
    if (!is_pinned_image(*daytona.image)) {
      return refuse("proposer.daytona.image must be pinned to a non-latest tag or digest");
    }
    // The image becomes the one line "FROM <image>" of a Dockerfile.
    auto breaks_line = [](char32_t c) { return is_white_space(c) || is_control(c); };
    // Examines the image without trimming it. "app:1.2" with a newline at the end satisfies
    // is_pinned_image, which trims, but is refused here because the newline would start another
    // Dockerfile line.
    if (any_code_point(*daytona.image, breaks_line)) {
      return refuse(
          "proposer.daytona.image must not contain white space or control characters; got {}",
          quoted_value(*daytona.image));
    }
  }
  if (is_blank(daytona.language)) return refuse("proposer.daytona.language must be non-empty");
  if (is_blank(daytona.sandbox_name_prefix)) {
    return refuse("proposer.daytona.sandbox_name_prefix must be non-empty");
  }
  if (!daytona.remote_workspace_dir.starts_with('/')) {
    return refuse("proposer.daytona.remote_workspace_dir must be an absolute path; got {}",
                  quoted_value(daytona.remote_workspace_dir));
  }
  // Timeouts and intervals are whole numbers for which only zero is refused; no rule relates one
  // to the other.
  if (daytona.startup_timeout_seconds == 0) {
    return refuse("proposer.daytona.startup_timeout_seconds must be greater than zero");
  }
  if (daytona.poll_interval_ms == 0) {
    return refuse("proposer.daytona.poll_interval_ms must be greater than zero");
  }
  // Stricter than validate_execution_mode_compat, which validate_proposer_section runs earlier and
  // which also admits websocket modes. Padding is ignored here, but case is not.
  if (!one_of(trim_white_space(proposer.execution_mode), {"local_process", "stdio"})) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
        "\"local_process\" or \"stdio\"; websocket mode is local-process only");
  }
  if (proposer_uses_chatgpt_auth(proposer.auth_mode)) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" does not support auth_mode = \"chatgpt\" in "
        "v1; use api_key proposer auth");
  }
  TAVRO_TRY_VOID(refuse_auto_host_signin(proposer, "daytona"));
  // Two maps with different meaning: env holds names with their values, extra_env maps names in
  // the sandbox to names on the host. Hence the separate messages for the same test.
  if (any_blank_pair(daytona.env)) {
    return refuse("proposer.daytona.env entries must have non-empty keys and values");
  }
  if (any_blank_pair(daytona.extra_env)) {
    return refuse(
        "proposer.daytona.extra_env entries must map non-empty sandbox env names to non-empty "
        "host env names");
  }
  return {};
}

}  // namespace

Result<void> validate_proposer_runtime_substrate_config(const ProposerConfig& proposer) {
  // Only the section of the chosen substrate is examined. A Docker section left in a local
  // configuration is not looked at.
  switch (proposer.runtime_substrate) {
    case ExecutionSubstrate::Local: return {};
    case ExecutionSubstrate::Docker: return validate_docker_substrate(proposer);
    case ExecutionSubstrate::Daytona: return validate_daytona_substrate(proposer);
  }
  return {};
}

// The three demands are a known provider, API key sign-in and the local substrate. Mode "auto" is
// not enough here, although the OpenRouter rules accept it; since validate_proposer_section runs
// this function first for chat backends, OpenRouter with such a backend needs an explicit
// "api_key".
Result<void> validate_chat_completions_proposer_config(const ProposerConfig& proposer) {
  if (!one_of(trim_lower(proposer.provider), {"deepseek", "nvidia", "openai", "openrouter"})) {
    return refuse(
        "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
        "\"nvidia\", \"openai\", or \"openrouter\"; got {}",
        quoted_value(proposer.provider));
  }
  if (auth_mode_of(proposer) != "api_key") {
    return refuse("chat-completions proposer backend requires proposer.auth_mode = \"api_key\"");
  }
  if (proposer.runtime_substrate != ExecutionSubstrate::Local) {
    return refuse(
        "chat-completions proposer backend requires proposer.runtime_substrate = \"local\"");
  }
  return {};
}

namespace {

// Entries must be lower case and free of padding, because the user's model is trimmed and
// lower-cased before the search. The list is also printed in the refusal, so a new entry shows up
// there by itself.
constexpr std::string_view kOpenrouterVerifiedModels[] = {"x-ai/grok-4.3"};

// 10 is the length of "openrouter". Lower-casing does not change the length, so text of any other
// size is turned away without making a copy.
bool is_openrouter(std::string_view provider) {
  return provider.size() == 10 && ascii_lower(provider) == "openrouter";
}

}  // namespace

// Returns at once for any other provider. Otherwise the order is model, backend, sign-in, key
// variable, API family and reasoning effort, and the first failure is reported.
Result<void> validate_openrouter_proposer_config(const ProposerConfig& proposer) {
  if (!is_openrouter(proposer.provider)) return {};
  if (is_blank_or_absent(proposer.model)) {
    return refuse("proposer.provider = \"openrouter\" requires proposer.model");
  }
  const std::string model = trim_lower(*proposer.model);
  // allow_unverified_model lifts only the allowlist. A model name is still required, and all the
  // rules below still apply.
  if (!proposer.allow_unverified_model &&
      std::find(std::begin(kOpenrouterVerifiedModels), std::end(kOpenrouterVerifiedModels),
                model) == std::end(kOpenrouterVerifiedModels)) {
    return refuse(
        "OpenRouter proposer.model {} is not in the verified allowlist ({}); set "
        "proposer.allow_unverified_model = true to use any OpenRouter model",
        quoted_value(*proposer.model), fmt::join(kOpenrouterVerifiedModels, ", "));
  }
  // The backend is compared exactly as configured, without folding case or hyphens, in contrast to
  // the API family and reasoning effort further down.
  if (!one_of(proposer.backend, {"codex_app_server", "chat_completions", "deepseek_chat"})) {
    return refuse(
        "OpenRouter proposer requires proposer.backend = \"codex_app_server\" or "
        "\"chat_completions\"");
  }
  if (!one_of(auth_mode_of(proposer), {"api_key", "auto"})) {
    return refuse("OpenRouter proposer requires proposer.auth_mode = \"api_key\" or \"auto\"");
  }
  // The variable name is required for "auto" as well as for "api_key", and its presence makes the
  // dereference in the next rule valid.
  if (is_blank_or_absent(proposer.api_key_env)) {
    return refuse("OpenRouter proposer requires proposer.api_key_env, usually OPENROUTER_API_KEY");
  }
  // Compared as the launch reads the name: trimmed.
  if (trim_white_space(*proposer.api_key_env) == "OPENAI_API_KEY") {
    return refuse(
        "OpenRouter proposer must not use OPENAI_API_KEY; set proposer.api_key_env = "
        "\"OPENROUTER_API_KEY\"");
  }
  if (!one_of(normalize_enum_value(proposer.api_family), {"responses", "chat_completions"})) {
    return refuse("OpenRouter proposer supports chat_completions or responses; got {}",
                  quoted_value(proposer.api_family));
  }
  // validate_proposer_reasoning_effort accepts the same four levels later on; checking here first
  // gives OpenRouter users a message that names their provider. An unset effort passes.
  if (proposer.reasoning_effort &&
      !one_of(normalize_enum_value(*proposer.reasoning_effort),
              {"none", "low", "medium", "high"})) {
    return refuse("OpenRouter proposer.reasoning_effort must be none, low, medium, or high; got {}",
                  quoted_value(*proposer.reasoning_effort));
  }
  return {};
}

Result<void> validate_proposer_reasoning_effort(const ProposerConfig& proposer) {
  // An unset effort is fine, but a set and blank one is not, because it matches none of the four
  // words.
  if (proposer.reasoning_effort &&
      !one_of(normalize_enum_value(*proposer.reasoning_effort),
              {"none", "low", "medium", "high"})) {
    return refuse(
        "proposer.reasoning_effort must be none, low, medium, or high; got {}. Use "
        "proposer.service_tier = \"fast\" for Codex Fast mode.",
        quoted_value(*proposer.reasoning_effort));
  }
  return {};
}

Result<void> validate_proposer_service_tier(const ProposerConfig& proposer) {
  // Omitting the tier is the only way to ask for the default. Once set it must normalize to
  // "fast", and then two more conditions follow: the codex_app_server backend and ChatGPT sign-in.
  // A tier of "fast" with an API key is therefore refused.
  if (!proposer.service_tier) return {};
  if (normalize_enum_value(*proposer.service_tier) != "fast") {
    return refuse(
        "unsupported proposer.service_tier {}; expected fast or omit the field for the default "
        "Codex tier",
        quoted_value(*proposer.service_tier));
  }
  if (proposer_backend_name(proposer) != "codex_app_server") {
    return refuse(
        "proposer.service_tier = \"fast\" requires proposer.backend = \"codex_app_server\"");
  }
  if (auth_mode_of(proposer) != "chatgpt") {
    return refuse(
        "proposer.service_tier = \"fast\" requires proposer.auth_mode = \"chatgpt\"; API-key "
        "Codex runs use standard API pricing, not Codex Fast mode");
  }
  return {};
}

// Splits on the normalized mode. "api_key" must not copy the host sign-in; "chatgpt" and "auto"
// may copy it only if codex_home is set; anything else ends in the refusal at the bottom.
Result<void> validate_proposer_auth_config(const ProposerConfig& proposer) {
  const std::string mode = auth_mode_of(proposer);
  if (mode == "api_key") {
    if (proposer.copy_host_auth) {
      return refuse(
          "proposer.auth_mode = \"api_key\" cannot be combined with proposer.copy_host_auth = "
          "true");
    }
    return {};
  }
  if (mode == "chatgpt" || mode == "auto") {
    if (proposer.copy_host_auth && !proposer.codex_home) {
      return refuse("proposer.copy_host_auth requires proposer.codex_home");
    }
    // "auto" leaves before the api_key_env rule, so it may carry both a Codex home and a key
    // variable. Only a fixed "chatgpt" mode treats a key variable as a contradiction and goes on
    // to the ChatGPT rules.
    if (mode == "auto") return {};
    if (proposer.api_key_env) {
      return refuse(
          "proposer.auth_mode = \"chatgpt\" cannot be combined with proposer.api_key_env");
    }
    return validate_chatgpt_proposer_config(proposer);
  }
  return refuse(
      "unsupported proposer.auth_mode {}; expected auto, api_key, or chatgpt (legacy host maps "
      "to chatgpt)",
      quoted_value(mode));
}

Result<void> validate_proposer_prompt_config(const ProposerPromptConfig& prompt) {
  // Setting neither is accepted. With both set the conflict is reported before either value is
  // examined.
  if (prompt.best_practices && prompt.best_practices_path) {
    return refuse("proposer.prompt must set at most one of best_practices or best_practices_path");
  }
  if (prompt.best_practices && is_blank(*prompt.best_practices)) {
    return refuse("proposer.prompt.best_practices must be non-empty when set");
  }
  // A path is refused only when it is empty; whether the file exists is not checked here.
  if (prompt.best_practices_path && prompt.best_practices_path->empty()) {
    return refuse("proposer.prompt.best_practices_path must be non-empty when set");
  }
  return {};
}

// Applies only when enabled. The first three rules fix the surroundings, namely the Codex backend,
// the local substrate and host ChatGPT sign-in; the rest concern the mode, the turn limit, the
// directories and the tools.
Result<void> validate_nano_codex_config(const ProposerConfig& proposer) {
  const NanoCodexConfig& nano = proposer.nano_codex;
  if (!nano.enabled) return {};
  if (proposer_backend_name(proposer) != "codex_app_server") {
    return refuse(
        "proposer.nano_codex.enabled requires proposer.backend = \"codex_app_server\"");
  }
  if (proposer.runtime_substrate != ExecutionSubstrate::Local) {
    return refuse(
        "proposer.nano_codex.enabled currently requires proposer.runtime_substrate = \"local\"; "
        "no substrate fallback is permitted");
  }
  // All three parts must hold together. The normalized mode is used, so a legacy spelling that
  // maps to "chatgpt" counts as well.
  if (auth_mode_of(proposer) != "chatgpt" || !proposer.copy_host_auth || proposer.api_key_env) {
    return refuse(
        "proposer.nano_codex.enabled requires host ChatGPT bundle auth: auth_mode = \"chatgpt\" "
        "or \"host\", copy_host_auth = true, and no api_key_env");
  }
  // Normalized into a variable because the value decides twice: whether it is accepted, and
  // whether the replay rules below apply.
  const std::string mode = normalize_enum_value(nano.mode);
  if (!one_of(mode, {"live", "replay"})) {
    return refuse("proposer.nano_codex.mode must be live or replay, got {}",
                  quoted_value(nano.mode));
  }
  if (nano.max_turns_per_session == 0) {
    return refuse("proposer.nano_codex.max_turns_per_session must be positive");
  }
  // A replay needs a directory to read from. Recording at the same time is allowed, but only into
  // another directory. same_path compares normalized text, so "runs/a" and "runs/a/" are
  // recognised as the same place. In live mode neither directory is examined.
  if (mode == "replay") {
    if (!nano.replay_dir) {
      return refuse(
          "proposer.nano_codex.mode = \"replay\" requires proposer.nano_codex.replay_dir");
    }
    if (nano.record_dir && same_path(*nano.record_dir, *nano.replay_dir)) {
      return refuse(
          "proposer.nano_codex replay record_dir must differ from replay_dir so replay cannot "
          "overwrite live receipts");
    }
  }
  if (nano.allowed_tools.empty()) {
    return refuse("proposer.nano_codex.allowed_tools must not be empty");
  }
  // Duplicates are judged by normalized name, so "apply-patch" and "apply_patch" clash although
  // their spelling differs; the message quotes the second one as written. Since only four names
  // are accepted, a valid list holds one to four tools.
  std::set<std::string> seen;
  for (const auto& tool : nano.allowed_tools) {
    const std::string name = normalize_enum_value(tool);
    if (!one_of(name, {"search", "read", "apply_patch", "exec"})) {
      return refuse(
          "proposer.nano_codex.allowed_tools contains unsupported tool {}; expected only search, "
          "read, apply_patch, and exec",
          quoted_value(tool));
    }
    // insert reports through second whether the name was new, which makes the lookup and the
    // recording one step.
    if (!seen.insert(name).second) {
      return refuse("proposer.nano_codex.allowed_tools contains duplicate tool {}",
                    quoted_value(tool));
    }
  }
  return {};
}

Result<void> validate_vorlanix_workflow_config(const VorlanixWorkflowConfig& workflow) {
  // The other fields may be empty or zero while the workflow is disabled; they are read only past
  // this line.
  if (!workflow.enabled) return {};
  if (is_blank(workflow.spec)) {
    return refuse("vorlanix_workflow.spec must be non-empty when enabled");
  }
  if (is_blank(workflow.command)) {
    return refuse("vorlanix_workflow.command must be non-empty when enabled");
  }
  // The actor is folded for the comparison only, so " Codex " is accepted; the setting itself
  // stays as it is.
  if (!one_of(trim_lower(workflow.actor), {"fake", "codex"})) {
    return refuse("vorlanix_workflow.actor must be fake or codex when enabled, got {}",
                  quoted_value(workflow.actor));
  }
  if (workflow.concurrency == 0) {
    return refuse("vorlanix_workflow.concurrency must be > 0 when enabled");
  }
  if (workflow.timeout_seconds == 0) {
    return refuse("vorlanix_workflow.timeout_seconds must be > 0 when enabled");
  }
  return {};
}

Result<void> validate_finite_settings(const TavroOptimizerConfig& config) {
  // Optional and plain numbers share one table: a plain one such as alpha becomes a set optional.
  // This gathers settings whose range may be unchecked elsewhere, for example alpha while
  // speculative completion is disabled.
  const std::pair<std::string_view, std::optional<double>> floats[] = {
      {"gepa.score_threshold_value", config.gepa.score_threshold_value},
      {"gepa.pipeline.speculative_completion.alpha",
       config.gepa.pipeline.speculative_completion.alpha},
      {"disk_budget.soft_limit_gb", config.disk_budget.soft_limit_gb},
      {"disk_budget.hard_limit_gb", config.disk_budget.hard_limit_gb},
  };
  for (const auto& [key, value] : floats) {
    // Unset values are skipped. NaN and both infinities are refused, while zero and negative
    // numbers are not this rule's concern.
    if (value && !std::isfinite(*value)) {
      return refuse("{} must be finite, got {}", key, plain_decimal(*value));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The ordered rules

namespace {

// Runs first, as it asks the basic questions: is there a run id, something to run against, tasks
// to run and well-formed target names. An empty list of target modules passes here and is refused
// later only if the policy is enabled.
Result<void> validate_targets(const TavroOptimizerConfig& config) {
  TAVRO_TRY_VOID(validate_run_id(config.run.run_id));
  const auto& container = config.container;
  // A URL or pool id of white space counts as missing. Either one alone satisfies the rule.
  const bool has_url = container.url && !is_blank(*container.url);
  const bool has_pool = container.pool && !is_blank(container.pool->pool_id);
  if (!has_url && !has_pool) return refuse("container.url or container.pool.pool_id is required");
  if (config.taskset.train_ids.empty()) {
    return refuse("taskset.train_ids must contain at least one task id");
  }
  if (config.taskset.heldout_ids.empty()) {
    return refuse("taskset.heldout_ids must contain at least one task id");
  }
  if (any_blank_entry(config.candidate.target_modules)) {
    return refuse("candidate.target_modules entries must be non-empty");
  }
  return {};
}

Result<void> validate_search_shape(const GepaConfig& gepa) {
  if (gepa.minibatch_size == 0) return refuse("gepa.minibatch_size must be positive");
  if (gepa.max_total_rollouts == 0) return refuse("gepa.max_total_rollouts must be positive");
  // The two partial rollout limits are optional, so they are tested only when set. Neither is
  // compared with max_total_rollouts.
  if (gepa.max_train_rollouts && *gepa.max_train_rollouts == 0) {
    return refuse("gepa.max_train_rollouts must be positive when set");
  }
  if (gepa.max_heldout_rollouts && *gepa.max_heldout_rollouts == 0) {
    return refuse("gepa.max_heldout_rollouts must be positive when set");
  }
  // Case and padding are ignored. The poll interval and async timeout below must be positive in
  // both modes, so a "sync" run cannot leave them at zero.
  if (!one_of(trim_lower(gepa.rollout_submission_mode), {"sync", "async"})) {
    return refuse("gepa.rollout_submission_mode must be sync or async, got {}",
                  quoted_value(gepa.rollout_submission_mode));
  }
  if (gepa.rollout_poll_interval_ms == 0) {
    return refuse("gepa.rollout_poll_interval_ms must be positive");
  }
  if (gepa.rollout_async_timeout_seconds == 0) {
    return refuse("gepa.rollout_async_timeout_seconds must be positive");
  }
  // Written as a negated range test because comparisons with NaN are false: NaN fails the inner
  // condition and is refused. The form "x < 0.0 || x > 1.0" would let it through.
  if (!(gepa.rollout_failure_rate_tolerance >= 0.0 && gepa.rollout_failure_rate_tolerance <= 1.0)) {
    return refuse("gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0");
  }
  if (!one_of(normalize_enum_value(gepa.frontier_type),
              {"per_example", "per_objective", "per_example_objective"})) {
    return refuse(
        "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got {}",
        quoted_value(gepa.frontier_type));
  }
  return {};
}

Result<void> validate_objectives(const GepaConfig& gepa) {
  // Unset means no objective was chosen and is accepted, while a set but blank name is refused.
  if (gepa.selection_objective && is_blank(*gepa.selection_objective)) {
    return refuse("gepa.selection_objective must be non-empty when set");
  }
  if (any_blank_entry(gepa.objective_keys)) {
    return refuse("gepa.objective_keys entries must be non-empty");
  }
  // The key is checked before its direction, so a nameless entry is reported as such even when its
  // direction is wrong too.
  for (const auto& [key, direction] : gepa.objective_directions) {
    if (is_blank(key)) return refuse("gepa.objective_directions keys must be non-empty");
    TAVRO_TRY_VOID(validate_gepa_objective_direction(direction));
  }
  // A margin of zero is valid. The two acceptance criteria that follow share one list of accepted
  // words.
  if (!is_finite_non_negative(gepa.minibatch_accept_margin)) {
    return refuse("gepa.minibatch_accept_margin must be finite and non-negative");
  }
  TAVRO_TRY_VOID(validate_gepa_acceptance_criterion(gepa.acceptance_criterion));
  return validate_gepa_acceptance_criterion(gepa.minibatch_acceptance_criterion);
}

// The policy's own rules come first. Only then is it linked to the candidate: an enabled policy
// needs at least one target module, whose entries validate_targets has already found to be
// non-blank.
Result<void> validate_policy_binding(const TavroOptimizerConfig& config) {
  TAVRO_TRY_VOID(validate_policy_config(config));
  if (config.policy.enabled && config.candidate.target_modules.empty()) {
    return refuse(
        "GEPA policy runs require candidate.target_modules so prompt delivery assertions can be "
        "bound to candidate fields");
  }
  return {};
}

// Order matters for the pools: their own rules run before the comparison with the taskset, so an
// empty pool is reported as empty and not passed over as having no unknown ids. Likewise the
// pipeline is checked by itself before it is matched with the number of proposals.
Result<void> validate_search_sections(const TavroOptimizerConfig& config) {
  const GepaConfig& gepa = config.gepa;
  TAVRO_TRY_VOID(validate_gepa_objective_acceptance_config(gepa.objective_acceptance));
  TAVRO_TRY_VOID(validate_gepa_candidate_selector_config(gepa.candidate_selector));
  TAVRO_TRY_VOID(validate_gepa_batch_sampler_config(gepa.batch_sampler));
  TAVRO_TRY_VOID(validate_gepa_task_pools_config(gepa.task_pools));
  TAVRO_TRY_VOID(validate_task_pools_against_taskset(gepa.task_pools, config.taskset.train_ids,
                                                     config.taskset.heldout_ids));
  TAVRO_TRY_VOID(validate_gepa_pipeline_config(gepa.pipeline));
  TAVRO_TRY_VOID(validate_gepa_search_pipeline_contract(gepa.proposals_per_generation,
                                                        gepa.pipeline));
  TAVRO_TRY_VOID(validate_gepa_deployment_rule(gepa.deployment_rule));
  return validate_gepa_leakage_config(gepa.leakage);
}

Result<void> validate_limits(const GepaConfig& gepa) {
  // The cost limit may be zero, unlike the limits in the tables below, because zero stands for no
  // cost limit in validate_gepa_limit_config.
  if (!is_finite_non_negative(gepa.max_cost_usd)) {
    return refuse("gepa.max_cost_usd must be finite and non-negative");
  }
  // The limits and estimates are listed in three tables whose order fixes which problem is
  // reported first: the limits, then the cost estimates, then the remaining estimates. A new
  // optional count needs only a row here to get the positive check.
  const std::pair<std::string_view, std::optional<std::uint64_t>> first_counts[] = {
      {"gepa.max_time_seconds", gepa.max_time_seconds},
      {"gepa.max_prompt_tokens", gepa.max_prompt_tokens},
      {"gepa.max_completion_tokens", gepa.max_completion_tokens},
      {"gepa.max_total_tokens", gepa.max_total_tokens},
  };
  const std::pair<std::string_view, std::optional<double>> costs[] = {
      {"gepa.proposer_estimated_cost_usd", gepa.proposer_estimated_cost_usd},
      {"gepa.rollout_estimated_cost_usd", gepa.rollout_estimated_cost_usd},
  };
  const std::pair<std::string_view, std::optional<std::uint64_t>> estimates[] = {
      {"gepa.proposer_estimated_prompt_tokens", gepa.proposer_estimated_prompt_tokens},
      {"gepa.proposer_estimated_completion_tokens", gepa.proposer_estimated_completion_tokens},
      {"gepa.proposer_estimated_total_tokens", gepa.proposer_estimated_total_tokens},
      {"gepa.rollout_estimated_prompt_tokens", gepa.rollout_estimated_prompt_tokens},
      {"gepa.rollout_estimated_completion_tokens", gepa.rollout_estimated_completion_tokens},
      {"gepa.rollout_estimated_total_tokens", gepa.rollout_estimated_total_tokens},
      {"gepa.rollout_estimated_wall_seconds", gepa.rollout_estimated_wall_seconds},
  };
  for (const auto& [key, value] : first_counts) {
    if (value && *value == 0) return refuse("{} must be positive", key);
  }
  // Costs are floating-point, so they go through is_positive, which also refuses NaN and infinity.
  for (const auto& [key, value] : costs) {
    if (value && !is_positive(*value)) return refuse("{} must be positive", key);
  }
  // A set estimate of zero is refused even when no limit needs it. To leave an estimate out, the
  // key has to be left out.
  for (const auto& [key, value] : estimates) {
    if (value && *value == 0) return refuse("{} must be positive", key);
  }
  if (gepa.rollout_chunk_size && *gepa.rollout_chunk_size == 0) {
    return refuse("gepa.rollout_chunk_size must be positive");
  }
  // Comes last because it asks whether the estimates that the limits call for are there, after
  // their values have been checked one by one.
  return validate_gepa_limit_config(gepa);
}

Result<void> validate_proposer_section(const ProposerConfig& proposer) {
  const std::string_view backend = proposer_backend_name(proposer);
  // Would also be caught by the general test below; it is singled out to tell the user what to use
  // in its place.
  if (backend == "local_process_json") {
    return refuse(
        "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
        "codex_app_server workspace-backed proposing");
  }
  if (!one_of(backend, {"codex_app_server", "chat_completions", "deepseek_chat"})) {
    return refuse(
        "unsupported proposer.backend {}; expected codex_app_server, chat_completions, or "
        "deepseek_chat",
        quoted_value(backend));
  }
  // From here on the backend is one of three known names. General rules on transport and substrate
  // come before those tied to a backend or provider, so a broken Docker section is reported before
  // a wrong provider.
  TAVRO_TRY_VOID(validate_execution_mode_compat(proposer.execution_mode));
  TAVRO_TRY_VOID(validate_proposer_runtime_substrate_config(proposer));
  // The two chat backends share one set of rules. codex_app_server skips them, and the OpenRouter
  // rules below apply to all three backends when that provider is chosen.
  if (backend == "chat_completions" || backend == "deepseek_chat") {
    TAVRO_TRY_VOID(validate_chat_completions_proposer_config(proposer));
  }
  TAVRO_TRY_VOID(validate_openrouter_proposer_config(proposer));
  if (!one_of(normalize_enum_value(proposer.api_family), {"responses", "chat_completions"})) {
    return refuse("proposer.api_family must be chat_completions or responses; got {}",
                  quoted_value(proposer.api_family));
  }
  TAVRO_TRY_VOID(validate_proposer_reasoning_effort(proposer));
  // The tier rule needs a ChatGPT sign-in, and the auth rule after it checks whether that sign-in
  // is itself consistent, so a "fast" tier with an API key is reported as a tier problem.
  TAVRO_TRY_VOID(validate_proposer_service_tier(proposer));
  TAVRO_TRY_VOID(validate_proposer_auth_config(proposer));
  TAVRO_TRY_VOID(validate_proposer_prompt_config(proposer.prompt));
  return validate_nano_codex_config(proposer);
}

}  // namespace

// The order of the calls is the order in which problems are reported, and only the first one is
// returned: a user with several mistakes meets them one at a time. Some steps build on earlier
// ones, such as the policy binding on the target names and the pool comparison on a non-empty
// taskset, so a reordering changes messages and what later rules may assume.
Result<void> TavroOptimizerConfig::validate() const {
  TAVRO_TRY_VOID(validate_targets(*this));
  TAVRO_TRY_VOID(validate_search_shape(gepa));
  TAVRO_TRY_VOID(validate_objectives(gepa));
  TAVRO_TRY_VOID(validate_policy_binding(*this));
  TAVRO_TRY_VOID(validate_search_sections(*this));
  TAVRO_TRY_VOID(validate_limits(gepa));
  TAVRO_TRY_VOID(validate_vorlanix_workflow_config(vorlanix_workflow));
  TAVRO_TRY_VOID(disk_budget.validate());
  TAVRO_TRY_VOID(validate_proposer_section(proposer));
  // Last, as a net for floating-point settings: a value with a more specific rule has already been
  // refused with that rule's message.
  return validate_finite_settings(*this);
}

// ---------------------------------------------------------------------------------------------
// Per-call budget estimates

GepaRuntimeEffectBudgetEstimates GepaRuntimeEffectBudgetEstimates::from_config(
    const TavroOptimizerConfig& config) {
  // Copies the estimates as they stand, with no check and no default filled in, so a configuration
  // should have passed validate() first. An estimate that was not configured is carried over as it
  // is.
  const GepaConfig& gepa = config.gepa;
  GepaRuntimeEffectBudgetEstimates out;
  out.proposer.max_cost_usd = gepa.proposer_estimated_cost_usd;
  out.proposer.max_prompt_tokens = gepa.proposer_estimated_prompt_tokens;
  out.proposer.max_completion_tokens = gepa.proposer_estimated_completion_tokens;
  out.proposer.max_total_tokens = gepa.proposer_estimated_total_tokens;
  // The one proposer figure that does not come from the gepa section: its time budget is the
  // proposer's own timeout.
  out.proposer.max_wall_seconds = config.proposer.timeout_seconds;
  out.rollout.max_cost_usd = gepa.rollout_estimated_cost_usd;
  out.rollout.max_prompt_tokens = gepa.rollout_estimated_prompt_tokens;
  out.rollout.max_completion_tokens = gepa.rollout_estimated_completion_tokens;
  out.rollout.max_total_tokens = gepa.rollout_estimated_total_tokens;
  // The rollout figures describe a single rollout, so the count is fixed at 1 and does not come
  // from the configuration. The proposer record gets no rollout count here and keeps its default.
  out.rollout.max_rollouts = 1;
  out.rollout.max_wall_seconds = gepa.rollout_estimated_wall_seconds;
  return out;
}

// Gives an object with the two keys "proposer" and "rollout"; how each record is laid out is left
// to record::to_json.
Json GepaRuntimeEffectBudgetEstimates::to_json() const {
  Json out = Json::object();
  out["proposer"] = record::to_json(proposer);
  out["rollout"] = record::to_json(rollout);
  return out;
}

}  // namespace tavro_optimizer_platform
