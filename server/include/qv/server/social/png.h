#pragma once
// A minimal PNG writer (8-bit RGBA, one deflate stream) and the development
// network's profile pictures: a coloured disc with the account's initial.

#include <cstdint>
#include <string>
#include <vector>

namespace qv::server {

// rgba holds width * height * 4 bytes, row by row. Returns the file's bytes.
std::string EncodePng(int width, int height, const std::vector<uint8_t>& rgba);

// A size x size picture: a disc of the colour picked from seed, on a
// transparent ground, with the letter (A-Z, anything else draws '?') in white.
std::string AvatarPng(char initial, const std::string& seed, int size = 240);

}  // namespace qv::server
