// Scene building for the mesh library: one node per mesh below the root, so that formats with
// groups name them, and one material per mesh with the level's colour.
#include "export/scene_export.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include <assimp/DefaultIOSystem.h>
#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "meshio/level_colours.h"

namespace meshexport {

namespace {

struct FormatChoice {
  const char* extension;
  const char* formatId;
  bool keepsMeshesApart;
};

constexpr FormatChoice kFormats[] = {
    {".ply", "plyb", false}, {".stl", "stlb", false}, {".obj", "obj", true}, {".glb", "glb2", true}};

// Opens every file in binary mode, whatever mode the format's writer asks for: the text mode that
// the OBJ writer asks for would turn each line end into CR LF on Windows, and the same meshes
// must give the same bytes everywhere.
class BinaryFileSystem : public Assimp::DefaultIOSystem {
 public:
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    std::string binary;
    for (const char* c = mode; *c != '\0'; ++c)
      if (*c != 't' && *c != 'b') binary += *c;
    return DefaultIOSystem::Open(file, (binary + "b").c_str());
  }
};

}  // namespace

static const FormatChoice* choiceForPath(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const FormatChoice& choice : kFormats) {
    size_t length = std::strlen(choice.extension);
    if (lower.size() > length && lower.compare(lower.size() - length, length, choice.extension) == 0)
      return &choice;
  }
  return nullptr;
}

const char* FormatForPath(const std::string& path) {
  const FormatChoice* choice = choiceForPath(path);
  return choice != nullptr ? choice->formatId : nullptr;
}

bool KeepsMeshesApart(const char* formatId) {
  for (const FormatChoice& choice : kFormats)
    if (std::strcmp(choice.formatId, formatId) == 0) return choice.keepsMeshesApart;
  return false;
}

// Fills one library mesh; false when memory runs out (what was allocated stays with aiMesh).
static bool fillMesh(const NamedMesh& named, aiMesh& out) {
  const meshio::IndexedMesh& mesh = *named.mesh;
  size_t vertexCount = mesh.positions.size() / 3;
  size_t faceCount = mesh.corners.size() / 3;
  out.mName = aiString(named.name);
  out.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  out.mMaterialIndex = 0;
  out.mVertices = new (std::nothrow) aiVector3D[vertexCount];
  out.mNormals = new (std::nothrow) aiVector3D[vertexCount];
  out.mFaces = new (std::nothrow) aiFace[faceCount];
  if (out.mVertices == nullptr || out.mNormals == nullptr || out.mFaces == nullptr) return false;
  out.mNumVertices = unsigned(vertexCount);
  for (size_t v = 0; v < vertexCount; ++v) {
    out.mVertices[v] = aiVector3D(mesh.positions[v * 3], mesh.positions[v * 3 + 1], mesh.positions[v * 3 + 2]);
    out.mNormals[v] = aiVector3D(mesh.normals[v * 3], mesh.normals[v * 3 + 1], mesh.normals[v * 3 + 2]);
  }
  out.mNumFaces = unsigned(faceCount);
  for (size_t t = 0; t < faceCount; ++t) {
    aiFace& face = out.mFaces[t];
    face.mIndices = new (std::nothrow) unsigned[3];
    if (face.mIndices == nullptr) return false;
    face.mNumIndices = 3;
    std::copy_n(&mesh.corners[t * 3], 3, face.mIndices);
  }
  return true;
}

// Builds the whole scene; false when memory runs out. The scene owns all it holds.
static bool buildScene(const std::vector<NamedMesh>& meshes, aiScene& scene) {
  unsigned count = unsigned(meshes.size());
  scene.mRootNode = new (std::nothrow) aiNode("isomesh");
  scene.mMeshes = new (std::nothrow) aiMesh*[count]();
  scene.mMaterials = new (std::nothrow) aiMaterial*[count]();
  if (scene.mRootNode == nullptr || scene.mMeshes == nullptr || scene.mMaterials == nullptr) return false;
  scene.mRootNode->mChildren = new (std::nothrow) aiNode*[count]();
  if (scene.mRootNode->mChildren == nullptr) return false;
  for (unsigned m = 0; m < count; ++m) {
    aiMesh* mesh = new (std::nothrow) aiMesh;
    if (mesh == nullptr) return false;
    scene.mMeshes[m] = mesh;
    scene.mNumMeshes = m + 1;
    if (!fillMesh(meshes[m], *mesh)) return false;
    mesh->mMaterialIndex = m;

    aiMaterial* material = new (std::nothrow) aiMaterial;
    if (material == nullptr) return false;
    scene.mMaterials[m] = material;
    scene.mNumMaterials = m + 1;
    meshio::Colour colour = meshio::LevelColour(meshes[m].levelIndex);
    aiColor4D diffuse(colour.red, colour.green, colour.blue, 1.0f);
    aiString materialName(meshes[m].name);
    material->AddProperty(&materialName, AI_MATKEY_NAME);
    material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    material->AddProperty(&diffuse, 1, AI_MATKEY_BASE_COLOR);

    aiNode* node = new (std::nothrow) aiNode(meshes[m].name);
    if (node == nullptr) return false;
    scene.mRootNode->mChildren[m] = node;
    scene.mRootNode->mNumChildren = m + 1;
    node->mParent = scene.mRootNode;
    node->mMeshes = new (std::nothrow) unsigned[1];
    if (node->mMeshes == nullptr) return false;
    node->mMeshes[0] = m;
    node->mNumMeshes = 1;
  }
  return true;
}

int ExportMeshes(const std::vector<NamedMesh>& meshes, const char* formatId, const std::string& path,
                 std::string& failure) {
  aiScene* scene = new (std::nothrow) aiScene;
  if (scene == nullptr || !buildScene(meshes, *scene)) {
    delete scene;
    failure = "not enough memory for the scene";
    return 1;
  }
  Assimp::Exporter exporter;
  exporter.SetIOHandler(new BinaryFileSystem);   // the exporter owns it
  aiReturn result = exporter.Export(scene, formatId, path);
  delete scene;
  if (result != aiReturn_SUCCESS) {
    failure = std::string("cannot be written: ") + exporter.GetErrorString();
    return 1;
  }
  return 0;
}

}  // namespace meshexport
