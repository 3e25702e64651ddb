#pragma once

namespace korvel_core {

// Builds one visitor out of several lambdas, for std::visit over the model's tagged variants.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace korvel_core
