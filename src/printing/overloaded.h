// One handler per case of a std::variant: std::visit(Overloaded{...}, v)
// fails to compile when a case is added and no handler takes it, which a
// final catch-all branch would hide.
#pragma once

namespace brevol::printing {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace brevol::printing
