// Scene building for the mesh library: every mesh copied into the library's own structures, its
// normals as the exporter writes them.
#include "export/scene_export.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "meshio/level_colours.h"

namespace meshexport {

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
    std::array<float, 3> n = ExportedNormal(mesh, v);
    out.mNormals[v] = aiVector3D(n[0], n[1], n[2]);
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

int RenderWithLibrary(const std::vector<NamedMesh>& meshes, const char* libraryFormatId, const std::string& path,
                      FileSink& sink, std::string& failure) {
  aiScene* scene = new (std::nothrow) aiScene;
  if (scene == nullptr || !buildScene(meshes, *scene)) {
    delete scene;
    failure = path + ": not enough memory for the scene";
    return 1;
  }
  // glTF is y-up: the root node turns the surface's z-up frame into it, (x, y, z) to (x, z, -y),
  // so that viewers show z up while the vertices keep the mesh's own coordinates.
  if (std::strcmp(libraryFormatId, "glb2") == 0)
    scene->mRootNode->mTransformation = aiMatrix4x4(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1);
  Assimp::Exporter exporter;
  const aiExportDataBlob* blob = exporter.ExportToBlob(scene, libraryFormatId);
  delete scene;
  if (blob == nullptr) {
    failure = path + ": cannot be rendered: " + exporter.GetErrorString();
    return 1;
  }
  if (int status = sink.begin(path, failure); status != 0) return status;
  if (int status = sink.write(blob->data, blob->size, failure); status != 0) return status;
  return sink.end(failure);
}

}  // namespace meshexport
