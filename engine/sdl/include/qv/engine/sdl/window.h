#pragma once
// The game's window: it opens SDL's video, draws the world every frame and
// turns the player's clicks, touches, typing, back key and the app's
// minimise and restore into the world's own input calls.

#include <memory>
#include <string>

#include <SDL.h>

#include "qv/engine/sdl/renderer.h"
#include "qv/engine/world.h"

namespace qv::sdl {

struct WindowOptions {
  std::string title = "Quorvela";
  int width = 540, height = 960;  // half a 1080 x 1920 phone
  bool hidden = false;
  // "software" for pictures that match bit for bit; empty: SDL's choice
  // where there is a graphics card, and SDL's software renderer where
  // OpenGL would run on the processor (Xvfb): it redraws only what changed
  // (render_bench).
  std::string renderDriver;
  std::string themePath;  // empty: the default look
  AssetPaths assets;
};

class Window {
 public:
  // Null with the reason in error when there is no display to open.
  static std::unique_ptr<Window> Open(const WindowOptions& options, std::string* error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Handles every waiting event; false once the player closed the window.
  bool PumpEvents(World& world);
  void HandleEvent(World& world, const SDL_Event& event);
  // Draws a frame into the back buffer; Present shows it. A frame exactly
  // like the one on screen is neither drawn nor shown, so a still screen
  // costs little more than walking the scene.
  void Render(World& world, double realSeconds);
  void Present();
  // Writes what the last Render drew as a PNG.
  bool SaveScreenshot(const std::string& path);

  // The focused input field, if it still exists and can be typed into.
  Element* FocusedField(World& world);
  bool Closed() const { return closed_; }
  bool Paused() const { return paused_; }
  Renderer& renderer() { return *renderer_; }
  SDL_Window* sdlWindow() { return window_; }
  SDL_Renderer* sdlRenderer() { return sdlRenderer_; }

 private:
  Window() = default;
  void Focus(World& world, Element* field);
  void InsertText(World& world, const std::string& text);
  void EraseSelectionOr(World& world, bool forward);
  void MoveCaret(World& world, int direction, bool toEnd);
  void SetFieldText(World& world, std::string value);
  bool Alive(World& world, const Element* e);

  SDL_Window* window_ = nullptr;
  SDL_Renderer* sdlRenderer_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  Element* pressed_ = nullptr;
  FieldFocus focus_;
  bool keepsFrame_ = false;  // the software renderer: the window surface keeps its pixels
  bool closed_ = false;
  bool paused_ = false;
  double caretClock_ = 0;
};

// Typed text into a field, as the world's own typing does it: only an
// active, interactable field takes it, cut to the field's limit (counted in
// UTF-16 units, as a phone's text field counts). False when refused.
bool TypeInto(Element* field, const std::string& value);

}  // namespace qv::sdl
