#version 450
// A small triangle in the top-left corner; the rest of the image keeps the
// clear colour.
void main() {
    const vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(-0.8, -1.0), vec2(-1.0, -0.8));
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
