#version 450
// A dispatch for the layer to count; it has nothing to write.
layout(local_size_x = 1) in;
void main() {
}
