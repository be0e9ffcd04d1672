// The label colour table shared by both programs: a cluster label selects the
// same colour in the sparse cluster pictures and in the dense labellings.
#ifndef CORE_LABEL_COLORS_H
#define CORE_LABEL_COLORS_H

namespace NLabelColors {

constexpr int kCount = 100;

// Entry k as (red, green, blue), channel values 0 ... 255. Entries 40 ... 99
// are a near-black ramp (k - 40, k - 39, k - 38).
constexpr int kFixed[40][3] = {
    {255, 10, 10},   {200, 190, 0},   {10, 10, 255},   {0, 180, 0},     {255, 0, 255},
    {0, 255, 255},   {0, 255, 0},     {180, 0, 0},     {255, 130, 0},   {180, 0, 180},
    {0, 0, 130},     {170, 170, 170}, {100, 100, 100}, {240, 100, 80},  {0, 100, 255},
    {255, 70, 30},   {10, 10, 10},    {200, 200, 70},  {90, 0, 90},     {10, 100, 50},
    {0, 150, 25},    {180, 75, 10},   {70, 70, 255},   {100, 30, 170},  {255, 100, 170},
    {30, 0, 200},    {100, 0, 0},     {0, 0, 75},      {100, 255, 100}, {255, 100, 100},
    {50, 80, 200},   {120, 180, 120}, {140, 100, 0},   {70, 100, 0},    {70, 140, 140},
    {100, 200, 200}, {235, 235, 100}, {180, 200, 0},   {200, 70, 250},  {210, 160, 210},
};

// Channel c (0 red, 1 green, 2 blue) of entry k, 0 <= k < kCount.
constexpr int channel(int k, int c) { return k < 40 ? kFixed[k][c] : k - 40 + c; }

}  // namespace NLabelColors

#endif  // CORE_LABEL_COLORS_H
