/*
 * Opens a window with SDL, turns its events into button presses, pauses and text edits on a World,
 * and draws that world. PumpEvents feeds each queued event to HandleEvent; Render then hands focus
 * and pressed state to the renderer and draws, and Present shows what that draw changed, so they
 * belong in this order. The focused field and the pressed button are plain pointers kept between
 * events, while the world may drop their elements, so Alive or FocusedField checks them before
 * use. Caret and selection are byte offsets into UTF-8 text, moved by whole code points.
 */
#include "qv/engine/sdl/window.h"

#include <SDL_image.h>
#include <spdlog/spdlog.h>

#include "qv/protocol/text_units.h"

namespace qv::sdl {

namespace {

// UTF-8 continuation bytes look like 10xxxxxx. In "é" (C3 A9), A9 & C0 is 80, so it continues a
// character, while C3 & C0 is C0, so it starts one.
bool Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Needs i <= s.size(). In "aé" (3 bytes) offset 3 steps back to 2, a continuation byte, and on to
// 1, where "é" starts.
size_t PrevChar(const std::string& s, size_t i) {
  if (i == 0)
    return 0;
  --i;
  while (i > 0 && Continuation(s[i]))
    --i;
  return i;
}

// Steps over one code point, not one visible letter: a combining mark takes a step of its own. An
// offset at or past the end gives s.size().
size_t NextChar(const std::string& s, size_t i) {
  if (i >= s.size())
    return s.size();
  ++i;
  while (i < s.size() && Continuation(s[i]))
    ++i;
  return i;
}

// True when OpenGL here draws on the processor (no graphics card, as under
// Xvfb): asks a hidden window's context who renders.
bool OpenGlOnTheProcessor() {
  SDL_Window* probe = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  // Without a probe window the answer is false, which leaves the choice of driver to SDL.
  if (probe == nullptr)
    return false;
  bool onProcessor = false;
  if (SDL_GLContext context = SDL_GL_CreateContext(probe)) {
    using GetString = const unsigned char* (*)(unsigned int);
    // The lookup and the call need a current context, which SDL_GL_CreateContext has just made.
    // Asking SDL for the address spares linking to an OpenGL library.
    auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    constexpr unsigned int kGlRenderer = 0x1F01;
    if (const unsigned char* name = get != nullptr ? get(kGlRenderer) : nullptr) {
      // The name belongs to OpenGL, so it is copied and used before the context goes.
      const std::string who(reinterpret_cast<const char*>(name));
      for (const char* soft : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
        onProcessor = onProcessor || who.find(soft) != std::string::npos;
      spdlog::info("window: OpenGL here is {}", who);
    }
    SDL_GL_DeleteContext(context);
  }
  SDL_DestroyWindow(probe);
  return onProcessor;
}

}  // namespace

// A characterLimit of 0 means no limit. True says that text was set, not that all of value fitted,
// so callers clamp their caret afterwards.
bool TypeInto(Element* field, const std::string& value) {
  if (!field || !field->input || !field->input->interactable || !field->ActiveInHierarchy())
    return false;
  field->SetText(field->input->characterLimit ? CutToUtf16Units(value, field->input->characterLimit)
                                              : value);
  return true;
}

// On failure returns null and fills *error when given; the half-built window is cleaned up by its
// destructor, which accepts missing handles. The hints for drawing must be set before
// SDL_CreateRenderer, which reads them.
std::unique_ptr<Window> Window::Open(const WindowOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Window> {
    if (error)
      *error = why;
    return nullptr;
  };
  if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    return fail(std::string("no display to open a window on: ") + SDL_GetError());
  IMG_Init(IMG_INIT_PNG | IMG_INIT_JPG);
  std::unique_ptr<Window> w(new Window());
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                 (options.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  w->window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                SDL_WINDOWPOS_CENTERED, options.width, options.height, flags);
  if (!w->window_)
    return fail(std::string("cannot open the window: ") + SDL_GetError());
  // Without a graphics card, SDL's software renderer into the window's own
  // surface: that surface keeps its pixels, so a frame redraws and sends the
  // X server only what changed. Drawing every frame whole, OpenGL on the
  // processor costs less, but a frame in play changes a clock and a field.
  std::string driver = options.renderDriver;
  // A driver named in the options wins; the probe runs only when none is named.
  if (driver.empty() && OpenGlOnTheProcessor())
    driver = "software";
  // The window surface in plain memory, not behind another renderer.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (!driver.empty())
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, driver.c_str());
  w->sdlRenderer_ =
      SDL_CreateRenderer(w->window_, -1, driver == "software" ? SDL_RENDERER_SOFTWARE : 0);
  // A driver that cannot start here, even one asked for by name, falls back to software drawing
  // before the window is given up.
  if (!w->sdlRenderer_)
    w->sdlRenderer_ = SDL_CreateRenderer(w->window_, -1, SDL_RENDERER_SOFTWARE);
  if (!w->sdlRenderer_)
    return fail(std::string("cannot draw into the window: ") + SDL_GetError());
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(w->sdlRenderer_, &info) == 0) {
    spdlog::info("window: drawing with SDL's {} renderer", info.name);
    // Taken from the renderer SDL really made, since the fallback above or SDL's own pick may
    // differ from the driver asked for. Present relies on it.
    w->keepsFrame_ = std::string(info.name) == "software";
  }
  Theme theme;
  if (!options.themePath.empty()) {
    std::string themeError;
    theme = Theme::FromFile(options.themePath, &themeError);
    // A bad theme is logged but does not stop the window from opening.
    if (!themeError.empty())
      spdlog::error("{}", themeError);
  }
  w->renderer_ = std::make_unique<Renderer>(w->sdlRenderer_, std::move(theme), options.assets);
  w->renderer_->SetTargetKeepsFrame(w->keepsFrame_);
  // Touches arrive as mouse clicks too; the window handles one kind only.
  SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "1");
  // SDL may switch text input on when video starts; here it runs only while a field has the focus.
  SDL_StopTextInput();
  return w;
}

// Tears down in reverse order of creation: renderer_ draws through sdlRenderer_, which in turn
// belongs to window_.
Window::~Window() {
  renderer_.reset();
  if (sdlRenderer_)
    SDL_DestroyRenderer(sdlRenderer_);
  if (window_)
    SDL_DestroyWindow(window_);
}

// Compares addresses and reads only elements found in the trees, so e itself is not dereferenced
// and may point to a freed element. The cost grows with the number of elements.
bool Window::Alive(World& world, const Element* e) {
  if (!e)
    return false;
  bool found = false;
  auto look = [&](Element& x) { found = found || (&x == e && !x.IsDestroyed()); };
  world.SceneRoot().ForEach(look);
  if (!found)
    world.PersistentRoot().ForEach(look);
  return found;
}

// Drops the focus when its field is gone, switched off or no longer an input. Alive must come
// first in the test, because the other checks read the field. Callers use this instead of
// focus_.field before touching the field.
Element* Window::FocusedField(World& world) {
  if (focus_.field &&
      (!Alive(world, focus_.field) || !focus_.field->input || !focus_.field->ActiveInHierarchy())) {
    focus_ = FieldFocus{};
    SDL_StopTextInput();
  }
  return focus_.field;
}

void Window::Focus(World& world, Element* field) {
  // The world hears of every pick (its field's onSelect runs once per pick);
  // the caret and the keyboard follow here.
  world.SelectField(field);
  // Picking the focused field again keeps its caret and selection.
  if (field == focus_.field)
    return;
  focus_ = FieldFocus{};
  focus_.field = field;
  if (!field) {
    SDL_StopTextInput();
    return;
  }
  // A field passed here must have an input part. The caret starts behind the last byte.
  focus_.caret = field->input->text.size();
  focus_.selectionStart = focus_.selectionEnd = 0;
  SDL_StartTextInput();
  if (auto r = renderer_->ScreenRect(field)) {
    // Tells the input method where the field is, so that its candidate list can open beside it.
    SDL_Rect ime{static_cast<int>(r->x), static_cast<int>(r->y), static_cast<int>(r->w),
                 static_cast<int>(r->h)};
    SDL_SetTextInputRect(&ime);
  }
}

void Window::SetFieldText(World& world, std::string value) {
  Element* f = FocusedField(world);
  if (!f)
    return;
  if (TypeInto(f, value))
    focus_.caret = std::min(focus_.caret, f->input->text.size());
}

// Replaces the selection, or inserts at the caret when there is none. With "hello", selection 1 to
// 3 and text "X", it joins "h", "X" and "lo" to "hXlo" and puts the caret at 2.
void Window::InsertText(World& world, const std::string& text) {
  Element* f = FocusedField(world);
  if (!f || !f->input->interactable)
    return;
  std::string value = f->input->text;
  // The field's text may have been set from elsewhere since the last key, leaving the caret beyond
  // its end.
  focus_.caret = std::min(focus_.caret, value.size());
  size_t from = focus_.caret, to = focus_.caret;
  // A selection reaching past the present text is stale and ignored.
  if (focus_.selectionEnd > focus_.selectionStart && focus_.selectionEnd <= value.size())
    from = focus_.selectionStart, to = focus_.selectionEnd;
  // Typed as typed: Arabic keyboards send their letters in logical order.
  value = value.substr(0, from) + text + value.substr(to);
  focus_.caret = from + text.size();
  focus_.selectionStart = focus_.selectionEnd = 0;
  if (TypeInto(f, value))
    focus_.caret = std::min(focus_.caret, f->input->text.size());
}

// Backspace passes false and Delete true, but a selection wins over both. In "aéb" with the caret
// at 3, Backspace finds the start of "é" at 1, erases 2 bytes and leaves "ab" with the caret at 1.
// At either end of the text there is nothing to erase.
void Window::EraseSelectionOr(World& world, bool forward) {
  Element* f = FocusedField(world);
  if (!f)
    return;
  std::string value = f->input->text;
  focus_.caret = std::min(focus_.caret, value.size());
  if (focus_.selectionEnd > focus_.selectionStart && focus_.selectionEnd <= value.size()) {
    value.erase(focus_.selectionStart, focus_.selectionEnd - focus_.selectionStart);
    focus_.caret = focus_.selectionStart;
  } else if (forward) {
    value.erase(focus_.caret, NextChar(value, focus_.caret) - focus_.caret);
  } else {
    size_t prev = PrevChar(value, focus_.caret);
    value.erase(prev, focus_.caret - prev);
    focus_.caret = prev;
  }
  focus_.selectionStart = focus_.selectionEnd = 0;
  SetFieldText(world, value);
}

// Only the sign of direction counts. Movement follows the order of the bytes, not the screen, so
// Left goes towards the start of right-to-left text too.
void Window::MoveCaret(World& world, int direction, bool toEnd) {
  Element* f = FocusedField(world);
  if (!f)
    return;
  const std::string& value = f->input->text;
  focus_.selectionStart = focus_.selectionEnd = 0;
  if (toEnd)
    focus_.caret = direction < 0 ? 0 : value.size();
  else
    focus_.caret = direction < 0 ? PrevChar(value, focus_.caret) : NextChar(value, focus_.caret);
}

void Window::HandleEvent(World& world, const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_QUIT:
      closed_ = true;
      break;
    case SDL_WINDOWEVENT:
      // What the window showed may be gone: the next frame is drawn whole.
      if (ev.window.event == SDL_WINDOWEVENT_EXPOSED ||
          ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
          ev.window.event == SDL_WINDOWEVENT_RESTORED || ev.window.event == SDL_WINDOWEVENT_SHOWN) {
        renderer_->Invalidate();
      }
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          closed_ = true;
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_HIDDEN:
          // Minimizing, hiding and going to the background can overlap; paused_ lets only the
          // first of them reach the world.
          if (!paused_) {
            paused_ = true;
            world.SetPaused(true);
            world.SetFocus(false);
          }
          break;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
          if (paused_) {
            paused_ = false;
            // Undoes the pause in reverse: focus returns before the world runs again.
            world.SetFocus(true);
            world.SetPaused(false);
          }
          break;
        default:
          break;
      }
      break;
    // Phones send these; they share paused_ with the window events above.
    case SDL_APP_WILLENTERBACKGROUND:
      if (!paused_) {
        paused_ = true;
        world.SetPaused(true);
        world.SetFocus(false);
      }
      break;
    case SDL_APP_DIDENTERFOREGROUND:
      if (paused_) {
        paused_ = false;
        world.SetFocus(true);
        world.SetPaused(false);
      }
      break;
    case SDL_MOUSEBUTTONDOWN: {
      if (ev.button.button != SDL_BUTTON_LEFT)
        break;
      Element* hit =
          renderer_->HitTest(static_cast<float>(ev.button.x), static_cast<float>(ev.button.y));
      // A press on anything but an interactable button clears the one remembered before.
      pressed_ = hit && hit->button && hit->button->interactable ? hit : nullptr;
      renderer_->SetPressed(pressed_);
      if (hit && hit->input && hit->input->interactable && hit->ActiveInHierarchy())
        Focus(world, hit);
      else if (hit != focus_.field)
        Focus(world, nullptr);
      break;
    }
    case SDL_MOUSEBUTTONUP: {
      if (ev.button.button != SDL_BUTTON_LEFT)
        break;
      // Cleared before the world reacts, so nothing the press sets off sees a button still held
      // down.
      Element* was = pressed_;
      pressed_ = nullptr;
      renderer_->SetPressed(nullptr);
      // A click is a press and a release on the same button, as on a phone.
      // The button keeps the finger from its press on: what opened over it
      // meanwhile (an ad, a popup) does not take the release away.
      if (!was || !Alive(world, was))
        break;
      const float x = static_cast<float>(ev.button.x), y = static_cast<float>(ev.button.y);
      // The right and bottom edges are outside: a button at x 100, 100 wide, takes releases from
      // 100 to just under 200.
      const auto r = renderer_->ScreenRect(was);
      if (renderer_->HitTest(x, y) == was ||
          (r && x >= r->x && y >= r->y && x < r->x + r->w && y < r->y + r->h))
        world.Press(was);
      break;
    }
    case SDL_TEXTINPUT:
      focus_.composition.clear();
      InsertText(world, ev.text.text);
      break;
    case SDL_TEXTEDITING:
      // Unfinished input-method text stays apart from the field's own text until SDL_TEXTINPUT
      // delivers the final form.
      if (FocusedField(world))
        focus_.composition = ev.edit.text;
      break;
    case SDL_KEYDOWN: {
      const SDL_Keycode key = ev.key.keysym.sym;
      const bool ctrl = (ev.key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) != 0;
      // Tested before the focus, so Back works while a field is being edited.
      if (key == SDLK_ESCAPE || key == SDLK_AC_BACK) {
        world.PressBack();
        break;
      }
      Element* f = FocusedField(world);
      if (!f)
        break;
      if (key == SDLK_BACKSPACE)
        EraseSelectionOr(world, false);
      else if (key == SDLK_DELETE)
        EraseSelectionOr(world, true);
      else if (key == SDLK_LEFT)
        MoveCaret(world, -1, false);
      else if (key == SDLK_RIGHT)
        MoveCaret(world, 1, false);
      else if (key == SDLK_HOME)
        MoveCaret(world, -1, true);
      else if (key == SDLK_END)
        MoveCaret(world, 1, true);
      else if (key == SDLK_RETURN || key == SDLK_KP_ENTER)
        Focus(world, nullptr);
      else if (ctrl && key == SDLK_a) {
        // The selection is half open: its end is the offset just past the last selected byte.
        focus_.selectionStart = 0;
        focus_.selectionEnd = f->input->text.size();
        focus_.caret = focus_.selectionEnd;
      } else if (ctrl && (key == SDLK_c || key == SDLK_x) &&
                 focus_.selectionEnd > focus_.selectionStart) {
        SDL_SetClipboardText(
            f->input->text
                .substr(focus_.selectionStart, focus_.selectionEnd - focus_.selectionStart)
                .c_str());
        // Cutting is copying, then erasing with the selection still set, so the direction passed
        // does not matter.
        if (key == SDLK_x)
          EraseSelectionOr(world, false);
      } else if (ctrl && key == SDLK_v) {
        if (char* clip = SDL_GetClipboardText()) {
          std::string text = clip;
          SDL_free(clip);
          // Pasted line breaks are dropped, not turned into spaces: "a\r\nb" goes in as "ab".
          std::erase(text, '\n');
          std::erase(text, '\r');
          InsertText(world, text);
        }
      }
      break;
    }
    default:
      break;
  }
}

bool Window::PumpEvents(World& world) {
  SDL_Event ev;
  while (SDL_PollEvent(&ev))
    HandleEvent(world, ev);
  // An event or the world itself may have removed the held button.
  if (pressed_ && !Alive(world, pressed_)) {
    pressed_ = nullptr;
    renderer_->SetPressed(nullptr);
  }
  return !closed_;
}

void Window::Render(World& world, double realSeconds) {
  caretClock_ += realSeconds;
  // A copy, so the blink state stays out of focus_.
  FieldFocus shown = focus_;
  shown.field = FocusedField(world);
  // The caret is on for half a second, then off: at 0.3 s the product 0.6 truncates to 0, even and
  // visible; at 0.7 s 1.4 gives 1, hidden.
  shown.caretVisible = static_cast<int>(caretClock_ * 2) % 2 == 0;
  renderer_->SetFocus(shown);
  if (pressed_ && !Alive(world, pressed_))
    pressed_ = nullptr;
  renderer_->SetPressed(pressed_);
  renderer_->Draw(world, realSeconds);
}

void Window::Present() {
  // A frame like the one on screen was not drawn: nothing to show.
  if (!renderer_->Drew())
    return;
  const std::vector<SDL_Rect>& damage = renderer_->Damage();
  if (keepsFrame_ && !damage.empty()) {
    // SDL batches its drawing commands; without the flush the surface could still hold old pixels
    // when its changed parts are sent.
    SDL_RenderFlush(sdlRenderer_);
    SDL_UpdateWindowSurfaceRects(window_, damage.data(), static_cast<int>(damage.size()));
  } else {
    SDL_RenderPresent(sdlRenderer_);
  }
}

bool Window::SaveScreenshot(const std::string& path) {
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(sdlRenderer_, &w, &h);
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!s)
    return false;
  // The back buffer may hold nothing once a frame was shown.
  renderer_->Redraw();
  // The read must use the surface's own pixel format. The PNG is written only if the read
  // succeeded.
  bool ok = SDL_RenderReadPixels(sdlRenderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, s->pixels,
                                 s->pitch) == 0 &&
            IMG_SavePNG(s, path.c_str()) == 0;
  if (!ok)
    spdlog::error("screenshot {} failed: {}", path, SDL_GetError());
  SDL_FreeSurface(s);
  return ok;
}

}  // namespace qv::sdl
